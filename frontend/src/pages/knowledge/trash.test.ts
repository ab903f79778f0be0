import { describe, expect, it } from 'vitest';
import {
  batchFailureLines, batchResultText, kbManageText, restoreResultText, retainReasonText, tidyMoveText, trashedText, trashSummaryText,
  wholeRegulationSummary,
} from './trash';

describe('knowledge-base trash wording', () => {
  it('words the codes and keeps an unknown one', () => {
    expect(kbManageText('restore_conflict')).toBe('原位置已经有同名文件，没有恢复任何文件。请先移走或改名那个文件再试。');
    expect(kbManageText('something_new')).toBe('something_new');
  });
  it('counts restores and the list', () => {
    expect(restoreResultText({ restored: 3, skipped: 0 })).toBe('已恢复 3 项。');
    expect(restoreResultText({ restored: 1, skipped: 1 })).toBe('已恢复 1 项；1 项已经重新存在，留在最近删除里。');
    expect(trashSummaryText({ items: [], sizeBytes: 0, total: 0, truncated: false }, '0 B')).toBe('最近删除是空的。');
    const items = Array.from({ length: 200 }, () => ({
      trashId: 'x', originalRelative: 'a.md', title: 'a', deletedAt: '', source: 'user', reason: 'deleted', batchTotal: 1,
    }));
    expect(trashSummaryText({ items, sizeBytes: 10, total: 250, truncated: true }, '10 B')).toBe('共 250 条，占用 10 B，只列出最新的 200 条。');
  });
  it('words the tidy', () => {
    expect(retainReasonText('content_mismatch')).toBe('整部里这一条与单条不同');
    expect(tidyMoveText({ moved: [{ key: 'a', path: 'p', lawName: '民法典', article: '第一条' }], skipped: [{ key: 'b', reason: 'r' }], failed: [] }))
      .toBe('移走 1 条单条缓存，跳过 1 条（在最近删除里，可恢复）。');
    expect(tidyMoveText({ moved: [], skipped: [], failed: [{ key: 'b', reason: 'r' }] })).toBe('移走 0 条单条缓存，失败 1 条。');
  });
  it('sums up a whole-regulation fetch', () => {
    const law = (status: 'fetched' | 'name_mismatch', credits: number) => ({ lawName: 'x', status, message: '', credits });
    expect(wholeRegulationSummary([law('fetched', 5), law('name_mismatch', 5), law('fetched', 3)]))
      .toBe('补取完成：取到 2 部，1 部未取，花费 13 积分。');
    expect(wholeRegulationSummary([law('fetched', 0)])).toBe('补取完成：取到 1 部，花费 0 积分。');
  });
});

describe('knowledge-base entry actions wording', () => {
  it('counts a trash and a batch with the paths it could not take', () => {
    expect(trashedText({ trashId: 'b', alsoTrashed: ['wiki/sources/a.md', 'wiki/sources/b.md'] }))
      .toBe('已移到最近删除，连同 2 张来源卡。可以从最近删除恢复。');
    expect(trashedText({ trashId: 'b', alsoTrashed: [] })).toBe('已移到最近删除。可以从最近删除恢复。');
    const result = {
      action: 'skip',
      results: [
        { relativePath: 'raw/notes/a.md', ok: true, code: 'ok' },
        { relativePath: 'raw/notes/b.md', ok: false, code: 'not_pending' },
      ],
    };
    expect(batchResultText('skip', result)).toBe('跳过 1 条；1 条没有处理。');
    expect(batchFailureLines(result)).toEqual(['raw/notes/b.md：这条资料不在待整理状态。']);
    expect(batchResultText('trash', { action: 'trash', results: [result.results[0]], trashId: 'b', alsoTrashed: ['c.md'] }))
      .toBe('移到最近删除 1 条，连同 1 张来源卡。');
  });
});
