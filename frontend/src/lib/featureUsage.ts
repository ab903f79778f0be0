// Page views for the usage reports. Each page the lawyer opens is counted
// once under the key the program's tracking plan registers for it; the back
// end counts only registered keys, and only while usage reporting runs. A
// lost count is never something the page shows.
import type { RouteLocationNormalized, Router } from 'vue-router';
import { invoke } from '../ipc';
import { shownSettingsTab, type SettingsTab } from '../pages/settings/tabs';

// The settings tabs by the plan's settings pages: the AI and recognition
// services are AI settings, the outside services (with 录音转文字) are the
// connectors. A tab the plan names no page for counts nothing.
const settingsViews: Partial<Record<SettingsTab, string>> = {
  providers: 'view:settings_ai',
  ocr: 'view:settings_ai',
  external: 'view:settings_connector',
  data: 'view:settings_data_backup',
  update: 'view:settings_update',
};

// The case page's tabs; the page counts them itself as they are shown.
// 图表 holds the case's charts and maps, 刑事程序 the persons' procedural
// stages, 庭期 the hearings; the other tabs have no page in the plan.
export const caseTabViews = {
  overview: 'view:case_detail_overview',
  materials: 'view:case_detail_materials',
  reports: 'view:case_detail_reports',
  charts: 'view:case_detail_visualization',
  criminal: 'view:case_detail_stages',
  schedule: 'view:case_detail_hearing',
} as const;

// The key of the page a route shows, or null for one the plan does not name.
export function routeViewKey(route: Pick<RouteLocationNormalized, 'name' | 'params'>): string | null {
  switch (route.name) {
    case 'home':
      return 'view:home';
    case 'cases':
      return 'view:cases';
    case 'search':
      return 'view:global_search';
    case 'skills':
      return 'view:skill_library';
    case 'recycle-bin':
      return 'view:recycle_bin';
    case 'manual':
      return 'view:user_manual';
    case 'consultations':
      return 'view:feature_consultation';
    case 'consultation':
      return 'view:consultation_detail';
    case 'hearing':
      return 'view:feature_hearing';
    case 'hearing-case':
      return 'view:hearing_detail';
    case 'tasks':
      return 'view:task_center';
    case 'workbench-home':
      return 'view:independent_work';
    case 'settings':
      return settingsViews[shownSettingsTab(route.params.tab)] ?? null;
    case 'element-templates': // the element-document tool
      return 'view:tool_elementconvert';
    default:
      return null;
  }
}

// The message the lawyer sent from a workspace, by the kind of its scope: a
// standalone workspace's, or one of a case (diligence and consultation
// workspaces count with the cases).
export function workbenchMessageKey(scopeKind: string | null | undefined): string {
  return scopeKind === 'standalone' ? 'action:workbench_message_standalone' : 'action:workbench_message_case';
}

export function countView(key: string): void {
  invoke('telemetry_count_feature', { key }).catch(() => {});
}

// Counts the page of every finished navigation that shows another page than
// the one before (a tab of the same page is no new view).
export function countRouteViews(router: Router, count: (key: string) => void = countView): void {
  router.afterEach((to, from, failure) => {
    if (failure) return;
    const key = routeViewKey(to);
    if (key && (from.matched.length === 0 || routeViewKey(from) !== key)) count(key);
  });
}
