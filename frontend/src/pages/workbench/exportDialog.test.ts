import { describe, expect, it } from 'vitest';
import { exportChoices, exportFileName, keptTemplateId } from './exportDialog';

describe('export dialog choices', () => {
  it('offers 文种版式 only for Word and the families everywhere', () => {
    const ids = (f: 'pdf' | 'docx' | 'html') => exportChoices(f).map((c) => c.templateId);
    expect(ids('pdf')).toEqual(['', 'design:T1', 'design:T2', 'design:T3', 'design:T4', 'design:T5']);
    expect(ids('html').some((id) => id.startsWith('legal:'))).toBe(false);
    expect(ids('docx')).toContain('legal:complaint');
    expect(ids('docx')).toContain('design:T5');
    expect(ids('docx')).toContain('design:T6');
    expect(ids('html')).not.toContain('design:T6');
  });

  it('keeps a choice the new format has and falls back to its first', () => {
    expect(keptTemplateId('docx', 'design:T2')).toBe('design:T2');
    expect(keptTemplateId('pdf', 'legal:contract')).toBe('');
    expect(keptTemplateId('docx', '')).toBe('legal_filing');
    expect(keptTemplateId('html', 'opinion_letter')).toBe('opinion_letter');
  });

  it('turns a title into a file name', () => {
    expect(exportFileName('起诉状/（草稿）', 'pdf')).toBe('起诉状_（草稿）.pdf');
    expect(exportFileName('  ', 'html')).toBe('未命名文稿.html');
  });
});
