import type { RouteRecordRaw } from 'vue-router';

// 要素式文书: the catalogue of the court's element-style forms.
export const routes: RouteRecordRaw[] = [
  { path: '/element-templates', name: 'element-templates', component: () => import('./ElementTemplatesPage.vue'), meta: { title: '要素式文书' } },
];
