import { describe, expect, it } from 'vitest';
import { currentVersion, draftStatusLabel, draftTask, planTask, preferenceGroups, reviseTask, type ContractPreference, type StoredVersion } from './drafting';

const form = { requirement: ' 起草设备买卖合同 ', stance: '甲方', contractTypeHint: ' 买卖 ', collectedInfo: ' 总价十万元 ' };
const version = (version_no: number, is_final = 0): StoredVersion =>
  ({ id: `v${version_no}`, version_no, source: 'ai', draft_md: '', change_summary: '', is_final });

describe('contract drafting page', () => {
  it('sends the plan and the draft with the form trimmed', () => {
    expect(planTask(form)).toEqual({ kind: 'draft_plan', requirement: '起草设备买卖合同', stance: '甲方', contract_type_hint: '买卖', attachment_ids: [] });
    expect(draftTask(form)).toMatchObject({ kind: 'draft_generate', collected_info: '总价十万元' });
  });

  it.each([
    [null, { kind: 'draft_revise', current_md: '# 合同', feedback: '加保密条款', stance: '乙方', contract_type_hint: '买卖' }],
    [{ documentId: 'd1', version: 2, revision: 5 },
      { kind: 'draft_revise', current_md: '# 合同', feedback: '加保密条款', stance: '乙方', contract_type_hint: '买卖', artifact_id: 'd1', expected_artifact_revision: 5 }],
  ])('a revision of artifact %j', (artifact, task) => {
    expect(reviseTask('# 合同', ' 加保密条款 ', '乙方', artifact, ' 买卖 ')).toEqual(task);
  });

  it.each([
    [[], null],
    [[version(1), version(3), version(2)], 'v3'],
    [[version(1, 1), version(2)], 'v1'],
  ])('current version of %j', (versions, id) => {
    expect(currentVersion(versions)?.id ?? null).toBe(id);
  });

  it('names a draft\'s state', () => {
    expect(draftStatusLabel({ status: 'final', latest_version: 2 })).toBe('已定稿 · 第 2 版');
    expect(draftStatusLabel({ status: 'working', latest_version: 1 })).toBe('起草中 · 第 1 版');
  });

  it('groups the kept preferences by type in the order listed, a blank type as 通用', () => {
    const pref = (id: string, contract_type: string): ContractPreference =>
      ({ id, contract_type, topic: '', preference: id, source: 'user', created_at: '' });
    const groups = preferenceGroups([pref('a', ''), pref('b', ' '), pref('c', '买卖合同'), pref('d', '买卖合同'), pref('e', '租赁合同')]);
    expect(groups.map((g) => [g.type, g.items.map((p) => p.id)])).toEqual([['通用', ['a', 'b']], ['买卖合同', ['c', 'd']], ['租赁合同', ['e']]]);
    expect(preferenceGroups([])).toEqual([]);
  });

  it('sends an empty hint when the type field was cleared', () => {
    const cleared = { ...form, contractTypeHint: undefined as unknown as string };
    expect(planTask(cleared).contract_type_hint).toBe('');
    expect(draftTask(cleared).contract_type_hint).toBe('');
  });
});
