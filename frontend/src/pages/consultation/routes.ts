import type { RouteRecordRaw } from 'vue-router';

export const routes: RouteRecordRaw[] = [
  { path: '/consultations', name: 'consultations', component: () => import('./ConsultationListPage.vue'), meta: { title: '接谈' } },
  { path: '/consultations/:id', name: 'consultation', component: () => import('./ConsultationLivePage.vue'), meta: { title: '接谈' } },
];
