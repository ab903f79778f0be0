import type { RouteRecordRaw } from 'vue-router';

const routes: RouteRecordRaw[] = [
  { path: '/case/:id', name: 'case', component: () => import('./CasePage.vue') },
];

export default routes;
