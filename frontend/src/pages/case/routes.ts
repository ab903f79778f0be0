import type { RouteRecordRaw } from 'vue-router';

// The case page's routes.
export const routes: RouteRecordRaw[] = [
  { path: '/case/:id', name: 'case', component: () => import('./CasePage.vue') },
];
