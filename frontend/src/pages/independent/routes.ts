import type { RouteRecordRaw } from 'vue-router';

export const routes: RouteRecordRaw[] = [
  { path: '/independent', name: 'independent', component: () => import('./IndependentPiPage.vue'), meta: { title: '独立 Pi' } },
];
