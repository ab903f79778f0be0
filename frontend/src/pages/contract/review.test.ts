import { describe, expect, it } from 'vitest';
import { fileName, isOldWord, levelLabel, receiptLine, reviewTask, typedPaths } from './review';

describe('contract review page', () => {
  it.each([
    ['/合同/设备买卖合同.doc', true],
    ['/合同/设备买卖合同.DOC ', true],
    ['/合同/设备买卖合同.docx', false],
    ['/合同/doc', false],
  ])('%s is an old Word file: %s', (path, old) => {
    expect(isOldWord(path)).toBe(old);
  });

  it.each([
    ['P0', 'P0'], [' p1', 'P1'], ['高', 'P2'], ['', 'P2'],
  ])('level %j reads %s', (level, label) => {
    expect(levelLabel(level)).toBe(label);
  });

  it('reads typed paths and names files', () => {
    expect(typedPaths(' /a/甲.docx \n\n/b/乙.doc\n')).toEqual(['/a/甲.docx', '/b/乙.doc']);
    expect(fileName('/a/b/设备买卖合同.docx')).toBe('设备买卖合同.docx');
  });

  it('sends the form as the review task, trimmed', () => {
    expect(reviewTask('att-1', { stance: '甲方', strictness: 'normal', contractTypeHint: ' 买卖 ', reviewerName: ' 王律师 ' }))
      .toEqual({ kind: 'review', source_attachment_id: 'att-1', stance: '甲方', strictness: 'normal', contract_type_hint: '买卖', reviewer_name: '王律师' });
  });

  it.each([
    [{ cited: '《民法典》第五百八十五条', status: '法条库标注为现行', library_title: '中华人民共和国民法典', excerpt: '' }, '《民法典》第五百八十五条：法条库标注为现行（中华人民共和国民法典）'],
    [{ cited: '《某某条例》第三条', status: '这部法不在法条库里', library_title: ' ', excerpt: '' }, '《某某条例》第三条：这部法不在法条库里'],
  ])('receipt %#', (item, line) => {
    expect(receiptLine(item)).toBe(line);
  });
});
