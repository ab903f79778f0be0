import type { RouteRecordRaw } from 'vue-router';

// The settings pages' routes.
export const routes: RouteRecordRaw[] = [
  { path: '/settings/:tab?', name: 'settings', component: () => import('./SettingsPage.vue') },
];
