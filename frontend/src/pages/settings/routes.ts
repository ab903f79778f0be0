import type { RouteRecordRaw } from 'vue-router';

const routes: RouteRecordRaw[] = [
  { path: '/settings/:tab?', name: 'settings', component: () => import('./SettingsPage.vue') },
];

export default routes;
