import { describe, expect, it } from 'vitest';
import { alignWithSchema, choicesOf, joinChoices, missingRequired, type ElementTemplateSchema } from './fill';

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
