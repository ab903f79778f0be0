import { describe, expect, it } from 'vitest';
import { chosenIds, outcomeCounts, viewKind, type InboxFile } from './inbox';

const file = (id: string): InboxFile => ({ id, name: `${id}.pdf`, size: 1, source: '项目表 · 项目材料', received: false });

describe('inbox', () => {
  it('keeps the catalog order of the ticked files, whatever order they were ticked in', () => {
    expect(chosenIds([file('a'), file('b'), file('c')], { c: true, a: true, b: false })).toEqual(['a', 'c']);
  });
  it('shows a file by its kind', () => {
    expect(['报告.PDF', '照片.jpg', '债权表.csv', '说明', '合同.docx'].map(viewKind)).toEqual(['pdf', 'image', 'text', 'other', 'other']);
  });
  it('counts received and failed files', () => {
    const f = (status: 'downloaded' | 'failed') => ({ id: 'x', name: 'x', status, relativePath: null, size: null, sha256: null, error: null });
    expect(outcomeCounts([f('downloaded'), f('failed'), f('downloaded')])).toEqual({ received: 2, failed: 1 });
  });
});
