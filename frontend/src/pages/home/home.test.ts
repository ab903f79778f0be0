import { describe, expect, it } from 'vitest';
import { dueText, groupByDate, isEnded, nextHearingText, placeText, progressText, shanghaiToday, stageLabel, upcoming, type CalendarEvent } from './home';

const ev = (id: string, date: string): CalendarEvent => ({ id, date, title: id, kind: 'reminder', caseId: null, caseTitle: '个人事项' });

describe('the home page rules', () => {
  it('words due days and hearings', () => {
    expect([0, 1, 5].map(dueText)).toEqual(['今天', '明天', '5 天后']);
    expect(nextHearingText({ state: 'confirmed_upcoming', daysUntil: 10 })).toBe('下一开庭 10 天后');
    expect(nextHearingText({ state: 'ai_upcoming', daysUntil: 1 })).toBe('下一开庭 明天（AI 识别，待核对）');
    expect(nextHearingText({ state: 'none' })).toBe('暂无开庭');
    expect(stageLabel('appeal_window')).toBe('上诉期');
    expect(stageLabel('bogus')).toBe('阶段待核对');
    expect(isEnded({ eligibility: 'ended_mediated' })).toBe(true);
    expect(isEnded({ eligibility: 'active' })).toBe(false);
    expect(placeText({ hearingCourt: '朝阳法院', hearingCourtroom: '第三法庭' })).toBe('朝阳法院 · 第三法庭');
  });
  it('groups and cuts the calendar', () => {
    const events = [ev('a', '2025-03-01'), ev('b', '2025-03-01'), ev('c', '2025-03-03')];
    expect(groupByDate(events).map((g) => [g.date, g.events.length])).toEqual([['2025-03-01', 2], ['2025-03-03', 1]]);
    expect(upcoming(events, '2025-03-02', 5).map((e) => e.id)).toEqual(['c']);
    expect(shanghaiToday(new Date('2025-03-01T16:30:00Z'))).toBe('2025-03-02');
  });
});

describe('the board progress', () => {
  it.each([
    [{ completed: 0, total: 2000 }, '已完整处理 0/2000 项'],
    [{ completed: 1, total: 5 }, '已完整处理 1/5 项'],
    [{ completed: 0, total: 0 }, ''],
    [undefined, ''],
  ])('%j reads %j, never as materials analysed', (progress, text) => {
    expect(progressText(progress)).toBe(text);
    expect(progressText(progress)).not.toMatch(/材料分析/);
  });
});
