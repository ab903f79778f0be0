import type { RouteRecordRaw } from 'vue-router';

// The case page's routes.
export const routes: RouteRecordRaw[] = [];
