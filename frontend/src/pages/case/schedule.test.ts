import { describe, expect, it } from 'vitest';
import { correctedHearing, temporalText, zonedInstant, type SchedulePayload } from './schedule';

const base: SchedulePayload = {
  eventKind: 'hearing',
  title: '一审开庭',
  procedureId: 'p1',
  temporal: { temporalPrecision: 'date_time', startsAtUtc: '2026-03-11T01:30:00Z', timezone: 'Asia/Shanghai' },
  venue: null,
  courtroom: '第三法庭',
  originalTimeText: '2026-03-11 09:30',
};

describe('hearing times', () => {
  it('reads and writes local times in the hearing zone', () => {
    expect(temporalText(base.temporal)).toBe('2026-03-11 09:30');
    expect(zonedInstant('2026-03-11', '09:30', 'Asia/Shanghai')).toBe('2026-03-11T01:30:00Z');
    expect(zonedInstant('2026-07-01', '09:00', 'America/New_York')).toBe('2026-07-01T13:00:00Z');
    expect(temporalText({ temporalPrecision: 'date_only', localDate: '2026-03-11', timezone: 'Asia/Shanghai' })).toBe(
      '2026-03-11（全天）',
    );
  });

  it('builds the corrected payload or says what is missing', () => {
    const form = { title: '', date: '2026-03-12', time: '', courtroom: ' ', venue: '', reason: '' };
    const p = correctedHearing(base, form);
    expect(typeof p).toBe('object');
    if (typeof p === 'object') {
      expect(p.temporal).toEqual({ temporalPrecision: 'date_only', localDate: '2026-03-12', timezone: 'Asia/Shanghai' });
      expect(p.title).toBe('一审开庭');
      expect(p.courtroom).toBeNull();
    }
    expect(correctedHearing(base, { ...form, date: '3月12日' })).toBe('请填写开庭日期（YYYY-MM-DD）');
    expect(correctedHearing(base, { ...form, time: '九点' })).toBe('开庭时间请写成 HH:MM');
  });
});
