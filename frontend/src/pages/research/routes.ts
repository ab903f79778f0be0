import type { RouteRecordRaw } from 'vue-router';

// 研究: what the lawyer typed, read before anything is searched.
export const routes: RouteRecordRaw[] = [
  { path: '/research', name: 'research', component: () => import('./ResearchQueryPage.vue'), meta: { title: '研究' } },
];
