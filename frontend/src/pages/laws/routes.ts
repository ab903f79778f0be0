import type { RouteRecordRaw } from 'vue-router';

// 法条阅读: one law, one version at a time.
export const routes: RouteRecordRaw[] = [
  { path: '/laws', name: 'laws', component: () => import('./LawReaderPage.vue'), meta: { title: '法条阅读' } },
];
