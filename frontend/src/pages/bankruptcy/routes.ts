import type { RouteRecordRaw } from 'vue-router';

export const routes: RouteRecordRaw[] = [
  { path: '/bankruptcy', name: 'bankruptcy', component: () => import('./BankruptcyWorkbenchPage.vue'), meta: { title: '破产工作台' } },
  {
    path: '/bankruptcy/:projectId/tasks/:taskId',
    name: 'bankruptcy-task',
    component: () => import('./BankruptcyTaskPage.vue'),
    meta: { title: '破产任务' },
  },
];
