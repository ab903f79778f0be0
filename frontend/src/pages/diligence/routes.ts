import type { RouteRecordRaw } from 'vue-router';

export const routes: RouteRecordRaw[] = [
  { path: '/diligence', name: 'diligence', component: () => import('./DiligenceListPage.vue'), meta: { title: '尽调' } },
  { path: '/diligence/:id', name: 'diligence-project', component: () => import('./DiligenceProjectPage.vue'), meta: { title: '尽调' } },
];
