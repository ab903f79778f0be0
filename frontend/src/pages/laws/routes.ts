import type { RouteRecordRaw } from 'vue-router';

// 法条阅读: one law, one version at a time. 法条检索: articles found by meaning.
export const routes: RouteRecordRaw[] = [
  { path: '/laws', name: 'laws', component: () => import('./LawReaderPage.vue'), meta: { title: '法条阅读' } },
  { path: '/laws/search', name: 'law-search', component: () => import('./LawSearchPage.vue'), meta: { title: '法条检索' } },
];
