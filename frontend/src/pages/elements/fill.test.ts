import { describe, expect, it } from 'vitest';
import { alignWithSchema, choicesOf, isBlankDocument, joinChoices, missingRequired, type ElementTemplateSchema, prefillNote, prefilledNames } from './fill';

const schema: ElementTemplateSchema = {
  template_id: 't', name: '表', category: '起诉状',
  sections: [{ header: '当事人信息', rows: [
    { row_id: 'p', title: '原告', repeatable: true, keys: [{ key: '姓名', kind: 'Text', options: [], required: true }] },
    { row_id: 'c', title: '请求', repeatable: false, keys: [{ key: '选项', kind: 'Checkbox', options: ['是', '否'], required: false }] },
  ] }],
};

describe('the fill form', () => {
  it('aligns a document with the schema and lists what is still missing', () => {
    const doc = alignWithSchema(schema, { template_id: 't', rows: [{ row_id: 'p', instances: [[], [{ key: '姓名', value: '张三', evidence: '', confidence: 0.9 }]] }], missing_required: [] });
    expect(doc.rows.map((r) => r.instances.length)).toEqual([2, 1]);
    expect(missingRequired(schema, doc)).toEqual(['原告·姓名']);
  });
  it('keeps choices joined by @@', () => {
    expect(choicesOf(' 是@@ 否 @@')).toEqual(['是', '否']);
    expect(joinChoices(['是', '否'])).toBe('是@@否');
  });
});

describe('the prefill of the case\'s parties', () => {
  it('names what it put in, or says why nothing', () => {
    const filled = { template_id: 't', missing_required: [], rows: [
      { row_id: 'plaintiff_natural', instances: [[{ key: '姓名', value: '张三', evidence: '案件已录当事人', confidence: 0.9 }, { key: '住址', value: '', evidence: '', confidence: 0 }]] },
      { row_id: 'respondent', instances: [[{ key: '名称', value: '乙公司', evidence: '案件已录当事人（被告→答辩人推定）', confidence: 0.7 }]] },
      { row_id: 'claims', instances: [[{ key: '金额', value: '100', evidence: '借条', confidence: 0.8 }]] },
    ] };
    expect(prefilledNames(filled)).toEqual(['张三', '乙公司']);
    expect(prefillNote(['张三', '乙公司'])).toBe('已预填当事人：张三、乙公司。其余栏目请核对补全。');
    // A case chosen later fills only a form nothing was typed into.
    expect(isBlankDocument(alignWithSchema(schema, null))).toBe(true);
    expect(isBlankDocument(alignWithSchema(schema, { template_id: 't', missing_required: [], rows: [{ row_id: 'c', instances: [[{ key: '选项', value: ' ', evidence: '', confidence: 0 }]] }] }))).toBe(true);
    expect(isBlankDocument(filled)).toBe(false);
    expect(prefillNote([])).toMatch(/^没有可预填的当事人：本案还没有经您确认的当事人。.*字段核对/);
  });
});
