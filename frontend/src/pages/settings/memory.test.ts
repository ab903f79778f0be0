import { describe, expect, it } from 'vitest';
import { categoryLabel, reasonLabel, reminderText, scopeLabel, statusLabel } from './memory';

describe('the memory page texts', () => {
  it('names categories, statuses and reasons as the lawyer reads them', () => {
    expect(categoryLabel('terminology')).toBe('称谓与术语');
    expect(categoryLabel('needs_review')).toBe('待分类');
    expect(categoryLabel('unknown')).toBe('其他');
    expect(statusLabel('superseded')).toBe('已被替代');
    expect(reasonLabel('narrow')).toBe('收窄');
    expect(reasonLabel(null)).toBe('');
  });
  it('shows where a memory applies, an archived case included', () => {
    expect(scopeLabel({ scope: 'global', caseTitle: null, caseArchivedAt: null })).toBe('全局');
    expect(scopeLabel({ scope: 'case', caseTitle: '张三诉李四', caseArchivedAt: '2026-01-01T00:00:00Z' })).toBe('张三诉李四（已归档）');
    expect(reminderText({ show: true, pendingCount: 3 })).toBe('有 3 条 AI 记忆候选等您确认');
  });
});
