import { describe, expect, it } from 'vitest';
import { cellText, editedCells, formOf, importResultText, statusNote, type CreditorRow, type CreditorsStatus } from './creditors';

const row: CreditorRow = {
  id: 'rec1',
  cells: { 序号: '1', 债权人名称: '甲公司', 申报债权总额: 1234.5, 初审人: [{ id: 'ou_a', name: '张三' }, { id: 'ou_b', name: '' }] },
  mine: true,
  initialReviewerHasOther: true,
};

describe('债权人总表 cells', () => {
  it.each([
    ['申报债权总额', 1234.5, '1,234.50'],
    ['序号', 3, '3'],
    ['初审人', row.cells['初审人'], '张三、ou_b'],
    ['债权人名称', null, ''],
    ['债权人名称', undefined, ''],
  ])('%s %j shows as %s', (column, value, text) => {
    expect(cellText(column, value as never)).toBe(text);
  });

  it('sends only the fields an edit changed, a cleared one as an empty cell', () => {
    const form = formOf(row);
    expect(form['申报债权总额']).toBe('1234.5');
    expect(editedCells(row, form)).toEqual({});
    form['债权人名称'] = '  乙公司 ';
    form['序号'] = '';
    form['审核状态'] = '待初审';
    expect(editedCells(row, form)).toEqual({ 债权人名称: '乙公司', 序号: null, 审核状态: '待初审' });
    expect(editedCells(null, { ...formOf(null), 债权人名称: '丙' })).toEqual({ 债权人名称: '丙' });
  });
});

describe('债权人总表 texts', () => {
  const base: CreditorsStatus = { supported: true, exists: true, complete: true, canCreate: true, missingFields: [], reason: null };
  it.each([
    [{ ...base }, null],
    [{ ...base, supported: false, reason: 'team' }, '这个项目在团队库里，暂不支持债权人总表。'],
    [{ ...base, exists: false, canCreate: false }, '请项目负责人先建表。'],
    [{ ...base, complete: false, missingFields: ['审核状态'] }, '债权表列不齐或类型已变化，请在飞书里核对。缺少：审核状态。'],
  ])('status %j', (status, text) => {
    expect(statusNote(status)).toBe(text);
  });

  it.each([
    [{ written: 450, remaining: 0, uncertain: false, message: null }, '已写入 450 行。'],
    [{ written: 200, remaining: 250, uncertain: false, message: null }, '已写入 200 行，另有 250 行未写入，请核对后再导入其余行。'],
    [{ written: 0, remaining: 1, uncertain: true, message: '导入结果待核实，请刷新后核对，勿直接重复导入。' }, '导入结果待核实，请刷新后核对，勿直接重复导入。'],
  ])('import result %j', (result, text) => {
    expect(importResultText(result)).toBe(text);
  });
});
