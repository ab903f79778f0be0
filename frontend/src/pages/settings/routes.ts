import type { RouteRecordRaw } from 'vue-router';

// The settings pages' routes.
export const routes: RouteRecordRaw[] = [];
