import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router';
import { routes as archiveRoutes } from './pages/archive/routes';
import { routes as caseRoutes } from './pages/case/routes';
import { routes as consultationRoutes } from './pages/consultation/routes';
import { routes as bankruptcyRoutes } from './pages/bankruptcy/routes';
import { routes as diligenceRoutes } from './pages/diligence/routes';
import { routes as hearingRoutes } from './pages/hearing/routes';
import { routes as independentRoutes } from './pages/independent/routes';
import { routes as elementRoutes } from './pages/elements/routes';
import { routes as lawRoutes } from './pages/laws/routes';
import { routes as researchRoutes } from './pages/research/routes';
import { routes as settingsRoutes } from './pages/settings/routes';
import { routes as workbenchRoutes } from './pages/workbench/routes';
import { confirmLeavingUnsaved } from './lib/unsaved';

// Hash history: the program's scheme and the loopback server serve only
// known files, so every page lives behind index.html.
const ownRoutes: RouteRecordRaw[] = [
  { path: '/', redirect: '/cases' },
  { path: '/home', name: 'home', component: () => import('./pages/home/HomePage.vue'), meta: { title: '首页' } },
  { path: '/calendar', name: 'calendar', component: () => import('./pages/calendar/CalendarPage.vue'), meta: { title: '日历' } },
  { path: '/cases', name: 'cases', component: () => import('./pages/cases/CaseListPage.vue'), meta: { title: '案件' } },
  { path: '/cases/catalog', name: 'case-catalog', component: () => import('./pages/cases/CaseCatalogPage.vue'), meta: { title: '案件目录' } },
  { path: '/import', name: 'import', component: () => import('./pages/import/ImportPage.vue'), meta: { title: '导入案件' } },
  { path: '/todos', name: 'todos', component: () => import('./pages/todos/OpenTodosPage.vue'), meta: { title: '全部待办' } },
  { path: '/recycle-bin', name: 'recycle-bin', component: () => import('./pages/recycle/RecycleBinPage.vue'), meta: { title: '回收站' } },
  { path: '/search', name: 'search', component: () => import('./pages/search/GlobalSearchPage.vue'), meta: { title: '全局检索' } },
  { path: '/knowledge-base', name: 'knowledge-base', component: () => import('./pages/knowledge/KnowledgeBasePage.vue'), meta: { title: '知识库' } },
  { path: '/team', name: 'team', component: () => import('./pages/team/TeamPage.vue'), meta: { title: '团队' } },
  { path: '/team-projects', name: 'team-projects', component: () => import('./pages/team/TeamProjectsPage.vue'), meta: { title: '团队看板' } },
  { path: '/team-tasks', name: 'team-tasks', component: () => import('./pages/team/TeamTasksPage.vue'), meta: { title: '团队任务' } },
  { path: '/team-artifacts', name: 'team-artifacts', component: () => import('./pages/team-artifacts/TeamArtifactsPage.vue'), meta: { title: '团队成果' } },
  { path: '/firm-collab', name: 'firm-collab', component: () => import('./pages/firm-collab/FirmCollabPage.vue'), meta: { title: '所内协同' } },
  { path: '/tasks', name: 'tasks', component: () => import('./pages/tasks/TaskCenterPage.vue'), meta: { title: '任务中心' } },
  { path: '/skills', name: 'skills', component: () => import('./pages/skills/SkillLibraryPage.vue'), meta: { title: '技能库' } },
  { path: '/tools/court-delivery', name: 'court-delivery', component: () => import('./pages/tools/CourtDeliveryPage.vue'), meta: { title: '法院送达' } },
  { path: '/tools/courier', name: 'courier', component: () => import('./pages/tools/CourierPage.vue'), meta: { title: '快递查询' } },
  { path: '/tools/bid-radar', name: 'bid-radar', component: () => import('./pages/tools/BidRadarPage.vue'), meta: { title: '招标雷达' } },
  { path: '/tools/contract', name: 'contract-tool', component: () => import('./pages/contract/ContractToolPage.vue'), meta: { title: '合同工具' } },
  { path: '/tools/contract-drafting', name: 'contract-drafting', component: () => import('./pages/contract/ContractDraftingPage.vue'), meta: { title: '合同起草' } },
  { path: '/tools/contract-history', name: 'contract-history', component: () => import('./pages/contract/ContractHistoryPage.vue'), meta: { title: '审查历史' } },
  { path: '/tools/construction-intel', name: 'construction-intel', component: () => import('./pages/tools/ConstructionIntelPage.vue'), meta: { title: '建工经营情报' } },
  { path: '/feedback', name: 'feedback', component: () => import('./pages/feedback/FeedbackPage.vue'), meta: { title: '反馈' } },
  { path: '/feedback/tickets', name: 'my-feedback', component: () => import('./pages/feedback/MyFeedbackPage.vue'), meta: { title: '我的反馈' } },
  { path: '/manual', name: 'manual', component: () => import('./pages/manual/ManualPage.vue'), meta: { title: '使用说明' } },
];

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    ...ownRoutes,
    ...caseRoutes,
    ...archiveRoutes,
    ...consultationRoutes,
    ...diligenceRoutes,
    ...bankruptcyRoutes,
    ...hearingRoutes,
    ...independentRoutes,
    ...elementRoutes,
    ...lawRoutes,
    ...researchRoutes,
    ...settingsRoutes,
    ...workbenchRoutes,
    { path: '/:rest(.*)*', name: 'not-found', component: () => import('./pages/NotFoundPage.vue'), meta: { title: '页面不存在' } },
  ],
});

// Leaving a page whose form holds unsaved input asks first.
router.beforeEach(async (_to, from) => {
  if (from.matched.length === 0) return true;
  return confirmLeavingUnsaved();
});
