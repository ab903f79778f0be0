import { describe, expect, it } from 'vitest';
import { createMemoryHistory, createRouter } from 'vue-router';
import { caseTabViews, countRouteViews, routeViewKey, workbenchMessageKey } from './featureUsage';
import plan from '../../../src/foundation/telemetry/feature_usage_contract.json';
import { settingsTabs } from '../pages/settings/tabs';

const registered = new Set(Object.values(plan.areas).flatMap((area) => Object.keys(area.keys)));

describe('page views', () => {
  it.each([
    ['home', {}, 'view:home'],
    ['cases', {}, 'view:cases'],
    ['search', {}, 'view:global_search'],
    ['skills', {}, 'view:skill_library'],
    ['recycle-bin', {}, 'view:recycle_bin'],
    ['manual', {}, 'view:user_manual'],
    ['consultations', {}, 'view:feature_consultation'],
    ['consultation', { id: 'k-1' }, 'view:consultation_detail'],
    ['hearing', {}, 'view:feature_hearing'],
    ['hearing-case', { caseId: 'c-1' }, 'view:hearing_detail'],
    ['knowledge-base', {}, null], // the knowledge pages count nothing
    ['laws', {}, null],
    ['tasks', {}, 'view:task_center'],
    ['settings', {}, 'view:settings_ai'],
    ['settings', { tab: 'ocr' }, 'view:settings_ai'],
    ['settings', { tab: 'data' }, 'view:settings_data_backup'],
    ['settings', { tab: 'update' }, 'view:settings_update'],
    ['settings', { tab: '不存在' }, 'view:settings_ai'], // an unknown tab shows the first one
    ['settings', { tab: 'external' }, 'view:settings_connector'],
    ['settings', { tab: 'transcription' }, 'view:settings_connector'], // 录音转文字 sits under 外部服务
    ['settings', { tab: 'knowledge' }, null], // a tab the plan names no page for
    ['settings', { tab: 'memory' }, null],
    ['element-templates', {}, 'view:tool_elementconvert'],
    ['law-search', {}, null],
    ['research', {}, null],
    ['workbench-home', {}, 'view:independent_work'],
    ['workbench', { workspaceId: 'w-1' }, null], // a case's workbench counts itself
    ['import', {}, null], // importing is counted as the action, by the back end
    ['case', { id: 'c-1' }, null], // the case page counts its tabs
    ['not-found', {}, null],
  ])('%s %o → %s', (name, params, key) => {
    expect(routeViewKey({ name, params })).toBe(key);
  });

  it('uses only keys the tracking plan registers', () => {
    const used = [
      ...Object.values(caseTabViews),
      ...['home', 'cases', 'search', 'skills', 'recycle-bin', 'manual', 'consultations', 'consultation', 'hearing', 'hearing-case', 'tasks', 'workbench-home', 'element-templates']
        .map((name) => routeViewKey({ name, params: {} })),
      ...['case', 'standalone', 'diligence', 'consultation'].map(workbenchMessageKey),
      'view:case_workbench',
      ...settingsTabs.map((tab) => routeViewKey({ name: 'settings', params: { tab } })).filter((key) => key !== null),
    ];
    for (const key of used) expect(registered.has(key as string), String(key)).toBe(true);
  });

  it('counts a workbench message by its scope, the case kinds together', () => {
    expect(workbenchMessageKey('standalone')).toBe('action:workbench_message_standalone');
    for (const kind of ['case', 'diligence', 'consultation']) expect(workbenchMessageKey(kind)).toBe('action:workbench_message_case');
  });

  it('counts each page once per visit, not each tab of it', async () => {
    const page = { template: '<div />' };
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/cases', name: 'cases', component: page },
        { path: '/case/:id', name: 'case', component: page },
        { path: '/settings/:tab?', name: 'settings', component: page },
      ],
    });
    const counted: string[] = [];
    countRouteViews(router, (key) => counted.push(key));
    for (const to of ['/cases', '/case/1', '/cases', '/settings/providers', '/settings/ocr', '/settings/data', '/cases'])
      await router.push(to);
    expect(counted).toEqual(['view:cases', 'view:cases', 'view:settings_ai', 'view:settings_data_backup', 'view:cases']);
  });
});
