import type { RouteRecordRaw } from 'vue-router';

// 法条阅读: one law, one version at a time. 法条检索: articles found by meaning.
// 法条库: the quick search and the article view. 本机案例: cached judgments.
export const routes: RouteRecordRaw[] = [
  { path: '/laws', name: 'laws', component: () => import('./LawReaderPage.vue'), meta: { title: '法条阅读' } },
  { path: '/laws/search', name: 'law-search', component: () => import('./LawSearchPage.vue'), meta: { title: '法条检索' } },
  { path: '/laws/quick', name: 'law-quick', component: () => import('./LawQuickPage.vue'), meta: { title: '法条库' } },
  { path: '/laws/cases', name: 'local-cases', component: () => import('./LocalCasesPage.vue'), meta: { title: '本机案例' } },
];
