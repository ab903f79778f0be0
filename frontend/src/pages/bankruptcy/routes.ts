import type { RouteRecordRaw } from 'vue-router';

export const routes: RouteRecordRaw[] = [
  { path: '/bankruptcy', name: 'bankruptcy', component: () => import('./BankruptcyWorkbenchPage.vue'), meta: { title: '破产工作台' } },
  {
    path: '/bankruptcy/sources',
    name: 'bankruptcy-sources',
    component: () => import('./BankruptcySourcesPage.vue'),
    meta: { title: '数据来源' },
  },
  {
    path: '/bankruptcy/project-bases',
    name: 'bankruptcy-project-bases',
    component: () => import('./BankruptcyProjectBasesPage.vue'),
    meta: { title: '项目飞书库' },
  },
  {
    path: '/bankruptcy/team-base',
    name: 'bankruptcy-team-base',
    component: () => import('./BankruptcyTeamBasePage.vue'),
    meta: { title: '团队飞书表' },
  },
  {
    path: '/bankruptcy/collaboration-settings',
    name: 'bankruptcy-collaboration-settings',
    component: () => import('./BankruptcyCollaborationSettingsPage.vue'),
    meta: { title: '协作设置' },
  },
  {
    path: '/bankruptcy/inbox',
    name: 'bankruptcy-inbox',
    component: () => import('./BankruptcyInboxPage.vue'),
    meta: { title: '材料收件' },
  },
  {
    path: '/bankruptcy/:projectId/publish',
    name: 'bankruptcy-publish',
    component: () => import('./BankruptcyPublishPage.vue'),
    meta: { title: '团队发布' },
  },
  {
    path: '/bankruptcy/:projectId/members',
    name: 'bankruptcy-members',
    component: () => import('./BankruptcyMembersPage.vue'),
    meta: { title: '项目成员' },
  },
  {
    path: '/bankruptcy/sources/:baseToken',
    name: 'bankruptcy-source',
    component: () => import('./BankruptcySourcePage.vue'),
    meta: { title: '飞书数据来源' },
  },
  {
    path: '/bankruptcy/sources/:baseToken/:projectId/tasks/:taskId',
    name: 'bankruptcy-source-task',
    component: () => import('./BankruptcyTaskPage.vue'),
    meta: { title: '飞书任务' },
  },
  {
    path: '/bankruptcy/sources/:baseToken/collaboration',
    name: 'bankruptcy-collaboration',
    component: () => import('./BankruptcyCollaborationPage.vue'),
    meta: { title: '飞书协作设置' },
  },
  {
    path: '/bankruptcy/:projectId/collaboration',
    name: 'bankruptcy-project-collaboration',
    component: () => import('./BankruptcyProjectCollaborationPage.vue'),
    meta: { title: '项目协作视图' },
  },
  {
    path: '/bankruptcy/:projectId/creditors',
    name: 'bankruptcy-creditors',
    component: () => import('./BankruptcyCreditorsPage.vue'),
    meta: { title: '债权人总表' },
  },
  {
    path: '/bankruptcy/:projectId/tasks/:taskId',
    name: 'bankruptcy-task',
    component: () => import('./BankruptcyTaskPage.vue'),
    meta: { title: '破产任务' },
  },
];
