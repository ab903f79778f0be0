import { describe, expect, it } from 'vitest';
import { canFetch, fetchArgs, lawCitationParts, previewArgs, previewStatusText, quoteText, quoteWouldPassLimit } from './cited-article';

describe('cited article', () => {
  it('builds the arguments and says what is missing', () => {
    expect(previewArgs({ lawName: ' 公司法 ', articleNumber: '3', referDate: '2020-05-01', versionYear: '' }))
      .toEqual({ args: { lawName: '公司法', articleNumber: 3, referDate: '2020-05-01' } });
    expect(previewArgs({ lawName: '', articleNumber: '3', referDate: '', versionYear: '' })).toEqual({ error: '请填写法律名称' });
    expect(previewArgs({ lawName: '民法典', articleNumber: '五', referDate: '', versionYear: '' }))
      .toEqual({ error: '条号请填正整数，如 585' });
    expect(fetchArgs({ lawName: '民法典', articleNumber: '585', referDate: '', versionYear: '2018' }, 'ds'))
      .toEqual({ args: { lawName: '民法典', articleNumber: 585, versionYear: 2018, dataSpaceId: 'ds' } });
  });
  it('explains the preview and the quote', () => {
    const p = { title: 't', body: '', status: 'version_mismatch' as const, nonCurrent: false, effectiveDate: null,
      versionYear: 2015, versionLabel: null, localVersionYears: [2018, 2023] };
    expect(previewStatusText(p)).toBe('本机没有判决写的那个版本（本机有 2018、2023 年的版本）');
    expect(canFetch(p)).toBe(true);
    expect(canFetch({ ...p, status: 'applicable' })).toBe(false);
    expect(quoteText({ estimatedCredits: 6, used: 10, limit: null })).toBe('取回一条最多花 6 积分；本月已用 10，未设上限。');
    expect(quoteWouldPassLimit({ estimatedCredits: 6, used: 95, limit: 100 })).toBe(true);
    expect(quoteWouldPassLimit({ estimatedCredits: 5, used: 95, limit: 100 })).toBe(false);
  });
  it('reads a law citation title', () => {
    expect(lawCitationParts('《中华人民共和国民法典》第585条')).toEqual({ lawName: '中华人民共和国民法典', articleNumber: '585' });
    expect(lawCitationParts('（2021）京01民终1号')).toBeNull();
  });
});
