import { describe, expect, it } from 'vitest';
import {
  flagLabel,
  itemFields,
  itemForm,
  ownerNames,
  projectFields,
  projectForm,
  sizeText,
  taskFields,
  taskForm,
  tasksOf,
  type LocalItem,
  type LocalSnapshot,
} from './bankruptcy';

describe('破产工作台 labels', () => {
  it('names the flags and keeps an unknown one', () => {
    expect(['missingOwner', 'overdue', 'arrangementUnverified'].map(flagLabel)).toEqual(['未定经办人', '已逾期', '安排未核实']);
    expect(flagLabel('later')).toBe('later');
  });
  it('picks a project tasks and writes sizes', () => {
    const snap = {
      projects: [],
      managementItems: [],
      dueSoonDays: null,
      tasks: [{ id: 't1', projectIds: ['p1'] }, { id: 't2', projectIds: ['p2'] }],
    } as unknown as LocalSnapshot;
    expect(tasksOf(snap, 'p1').map((t) => t.id)).toEqual(['t1']);
    expect([sizeText(10), sizeText(2048), sizeText(3 * 1024 * 1024)]).toEqual(['10 B', '2.0 KB', '3.0 MB']);
  });
});

describe('破产工作台 forms', () => {
  it.each([
    ['张三、李四', ['张三', '李四']],
    [' 张三 ,李四，王五 ', ['张三', '李四', '王五']],
    ['', []],
    ['、、', []],
  ])('reads the owners line %j', (line, names) => {
    expect(ownerNames(line)).toEqual(names);
  });
  it('sends blank fields as null and keeps what was typed', () => {
    const f = taskForm();
    Object.assign(f, { name: ' 债权审查 ', owners: '张三', plannedCompletionDate: '2026-03-01', reportedAt: '  ' });
    const sent = taskFields(f);
    expect(sent).toMatchObject({ name: ' 债权审查 ', owners: ['张三'], status: '未开始', plannedCompletionDate: '2026-03-01' });
    expect([sent.reportedAt, sent.category, sent.startDate]).toEqual([null, null, null]);
  });
  it('drops wholly blank key dates but sends a half-filled one to the check', () => {
    const f = projectForm();
    f.name = '甲';
    f.keyDates = [{ label: '', value: ' ' }, { label: '债权申报截止', value: '' }, { label: '', value: '2026-01-01' }];
    expect(projectFields(f).keyDates).toEqual([{ label: '债权申报截止', value: null }, { label: '', value: '2026-01-01' }]);
  });
  it('drops the blocked reason of an item that is not blocked', () => {
    const f = itemForm();
    Object.assign(f, { title: '协调法院', blockedReason: '等待回复' });
    expect(itemFields(f)).toMatchObject({ itemType: '重大疑难', status: '待处理', blocked: false, blockedReason: null, taskId: null });
    f.blocked = true;
    expect(itemFields(f).blockedReason).toBe('等待回复');
  });
  it('fills the edit form from the snapshot view', () => {
    const item = { title: '甲', itemType: '协调', status: '跟进中', taskIds: ['t1'], owners: [{ id: null, name: '张三' }, { id: null, name: '李四' }],
      note: null, nextStep: '致电', followupAt: null, blocked: false, blockedReason: null } as unknown as LocalItem;
    expect(itemForm(item)).toMatchObject({ taskId: 't1', owners: '张三、李四', note: '', nextStep: '致电', status: '跟进中' });
  });
});
