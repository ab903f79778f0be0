import type { RouteRecordRaw } from 'vue-router';

// 要素式文书: the catalogue of the court's element-style forms, and the fill
// page of one form (from a case's materials, a workbench document, a file or
// free text; reviewed, exported to Word or saved into the case).
export const routes: RouteRecordRaw[] = [
  { path: '/element-templates', name: 'element-templates', component: () => import('./ElementTemplatesPage.vue'), meta: { title: '要素式文书' } },
  { path: '/element-templates/:templateId', name: 'element-fill', component: () => import('./ElementFillPage.vue'), meta: { title: '要素式文书' } },
];
