import { describe, expect, it } from 'vitest';
import { caseNumberKey, formatAmount, formatCaseNumber, formatDate, formatDateTime, parseRfc3339 } from './format';

// The tests run with TZ=Asia/Shanghai (UTC+8, no daylight saving).
describe('times are shown in local time', () => {
  it.each([
    ['2026-03-05T06:07:08Z', '2026-03-05 14:07'],
    ['2026-03-05T06:07:08.123456Z', '2026-03-05 14:07'],
    ['2026-03-05T16:30:00Z', '2026-03-06 00:30'], // crosses midnight locally
    ['2026-03-05T14:07:08+08:00', '2026-03-05 14:07'],
    ['2026-03-05T00:07:08-05:30', '2026-03-05 13:37'],
    ['2026-03-05 06:07:08z', '2026-03-05 14:07'],
    ['2026-03-05', '2026-03-05'],
    ['', '—'],
    [null, '—'],
    ['2026-03-05T06:07:08', '2026-03-05T06:07:08'], // no zone: shown as it stands
    ['2026-02-30T00:00:00Z', '2026-02-30T00:00:00Z'], // no such day
    ['昨天', '昨天'],
  ])('%s → %s', (input, shown) => {
    expect(formatDateTime(input)).toBe(shown);
  });

  it('shows seconds and the local day on request', () => {
    expect(formatDateTime('2026-12-31T23:59:59Z', { seconds: true })).toBe('2027-01-01 07:59:59');
    expect(formatDate('2026-12-31T23:59:59Z')).toBe('2027-01-01');
    expect(parseRfc3339('2026-13-01T00:00:00Z')).toBeNull();
  });
});

describe('amounts come from minor units', () => {
  it.each([
    [0, '¥0.00'],
    [5, '¥0.05'],
    [-5, '-¥0.05'],
    [123456, '¥1,234.56'],
    [-100000000, '-¥1,000,000.00'],
    ['12345678901234567890', '¥123,456,789,012,345,678.90'],
    [12345678901234567890n, '¥123,456,789,012,345,678.90'],
    ['-0', '¥0.00'],
    ['007', '¥0.07'],
    [1.5, '—'],
    [Number.NaN, '—'],
    [2 ** 60, '—'], // beyond exact integers: digits would be lost
    ['12.5', '—'],
    [null, '—'],
  ])('%s → %s', (minor, shown) => {
    expect(formatAmount(minor as never)).toBe(shown);
  });

  it('names a currency other than the yuan', () => {
    expect(formatAmount(150, { currency: 'USD' })).toBe('USD 1.50');
  });
});

describe('case numbers', () => {
  it.each([
    ['(2024)京0105民初123号', '（2024）京0105民初123号'],
    ['（2024）京0105民初123号', '（2024）京0105民初123号'],
    ['〔2024〕京 0105 民初 123 号', '（2024）京0105民初123号'],
    ['［２０２４］沪01民终９号', '（2024）沪01民终9号'],
    ['  ', '—'],
    [null, '—'],
    ['京0105民初123号', '京0105民初123号'],
  ])('%s → %s', (input, shown) => {
    expect(formatCaseNumber(input)).toBe(shown);
  });

  it('matches a number however it is bracketed', () => {
    expect(caseNumberKey('(2024)京0105民初123号')).toBe(caseNumberKey('〔2024〕京0105 民初123号'));
  });
});
