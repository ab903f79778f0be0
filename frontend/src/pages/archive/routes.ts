import type { RouteRecordRaw } from 'vue-router';

// The case archive's routes.
export const routes: RouteRecordRaw[] = [
  { path: '/case/:id/archive', name: 'case-archive', component: () => import('./ArchivePage.vue'), meta: { title: '案卷归档' } },
];
