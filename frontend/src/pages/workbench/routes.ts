import type { RouteRecordRaw } from 'vue-router';

// The workbench's routes: the side bar's page, and one workspace.
export const routes: RouteRecordRaw[] = [
  { path: '/workbench', name: 'workbench-home', component: () => import('./WorkbenchHomePage.vue'), meta: { title: '工作台' } },
  { path: '/workbench/:workspaceId', name: 'workbench', component: () => import('./WorkbenchPage.vue'), meta: { title: '工作台' } },
];
