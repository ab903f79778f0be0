import { describe, expect, it } from 'vitest';
import { changeText, chosenFiles, emailRecipients, fileKey, itemName, itemNames, type TransferPreview } from './team';

describe('team pages', () => {
  it('reads lines of address and name, a line without a name kept for the program to refuse', () => {
    expect(emailRecipients('wang@example.com 王五\n\n  li@example.com，李 四 \nzhao@example.com')).toEqual([
      { openId: null, email: 'wang@example.com', confirmedName: '王五' },
      { openId: null, email: 'li@example.com', confirmedName: '李 四' },
      { openId: null, email: 'zhao@example.com', confirmedName: '' },
    ]);
  });

  it('keeps a chosen output file with its progress record and a project file without one', () => {
    const picked = { [fileKey('g1', '产出/意见.docx')]: true, [fileKey(null, '材料/清单.pdf')]: true, [fileKey('g2', '产出/x.docx')]: false };
    expect(chosenFiles(picked)).toEqual([
      { progressId: 'g1', path: '产出/意见.docx' },
      { progressId: null, path: '材料/清单.pdf' },
    ]);
  });

  it('shows an empty cell and a person list in a change', () => {
    expect(changeText({ field: '经办人', before: null, after: [{ id: 'ou_li' }] })).toBe('经办人：（空） → [{"id":"ou_li"}]');
  });

  it('names a result by what the preview showed, else by the kind of record', () => {
    const names = itemNames({
      records: [{ key: 'task:t1', name: '债权申报审核' }, { key: 'progress:g1', name: '办理记录 · 债权申报审核' }],
      files: [{ relativePath: '产出/意见.docx', name: '意见.docx' }],
    } as unknown as TransferPreview);
    expect(itemName('task:t1', names)).toBe('债权申报审核');
    expect(itemName('progress:g1', names)).toBe('办理记录 · 债权申报审核');
    expect(itemName('file:产出/意见.docx', names)).toBe('意见.docx');
    expect(itemName('task:t9', names)).toBe('任务记录');
    expect(itemName('file:材料/清单.pdf', {})).toBe('材料/清单.pdf');
    expect(itemName('file:progress:g1:本次成果文件:意见.docx', {})).toBe('意见.docx');
    expect(itemName('schema:project:lp1:项目材料', {})).toBe('附件列 项目材料');
    expect(itemName('odd', {})).toBe('odd');
  });
});
