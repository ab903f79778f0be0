import type { RouteRecordRaw } from 'vue-router';

// 庭审辅助: the case list, a case's hearing cards (the open one in `session`)
// and 备庭.
export const routes: RouteRecordRaw[] = [
  { path: '/hearing', name: 'hearing', component: () => import('./HearingPage.vue'), meta: { title: '庭审辅助' } },
  { path: '/hearing/:caseId', name: 'hearing-case', component: () => import('./HearingPage.vue'), meta: { title: '庭审辅助' } },
  { path: '/hearing/:caseId/prep', name: 'hearing-prep', component: () => import('./PrepPage.vue'), meta: { title: '备庭' } },
];
