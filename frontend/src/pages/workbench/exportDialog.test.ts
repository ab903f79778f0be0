import { describe, expect, it } from 'vitest';
import { exportChoices, exportFileName, keptTemplateId, reportExportChoices } from './exportDialog';

describe('export dialog choices', () => {
  it('offers 文种版式 only for Word and the families everywhere', () => {
    const ids = (f: 'pdf' | 'docx' | 'html') => exportChoices(f).map((c) => c.templateId);
    expect(ids('pdf')).toEqual(['', 'design:T1', 'design:T2', 'design:T3', 'design:T4', 'design:T5']);
    expect(ids('html').some((id) => id.startsWith('legal:'))).toBe(false);
    expect(ids('docx')).toContain('legal:complaint');
    expect(ids('docx')).toContain('design:T5');
    expect(ids('docx')).toContain('design:T6');
    expect(ids('html')).not.toContain('design:T6');
    // The lecture deck is a web page only.
    expect(ids('html')).toContain('design:d1');
    expect(ids('docx')).not.toContain('design:d1');
    expect(keptTemplateId('pdf', 'design:d1')).toBe('');
  });

  it('keeps a choice the new format has and falls back to its first', () => {
    expect(keptTemplateId('docx', 'design:T2')).toBe('design:T2');
    expect(keptTemplateId('pdf', 'legal:contract')).toBe('');
    expect(keptTemplateId('docx', '')).toBe('legal_filing');
    expect(keptTemplateId('html', 'opinion_letter')).toBe('opinion_letter');
  });

  it('offers the saved templates under 我的模板 in every format', () => {
    const saved = [{ id: 'custom:3', name: '本所样本' }, { id: 'legal_filing', name: '不是学来的' }];
    for (const f of ['pdf', 'docx', 'html'] as const) {
      const mine = exportChoices(f, saved).filter((c) => c.group === '我的模板');
      expect(mine).toEqual([{ templateId: 'custom:3', label: '本所样本', group: '我的模板' }]);
    }
    expect(exportChoices('docx').some((c) => c.group === '我的模板')).toBe(false);
    expect(keptTemplateId('pdf', 'custom:3', saved)).toBe('custom:3');
    // A template deleted since falls back to the format's first choice.
    expect(keptTemplateId('docx', 'custom:3', [])).toBe('legal_filing');
  });

  it('opens a report\'s choices with its default look, then the document export\'s', () => {
    const saved = [{ id: 'custom:3', name: '本所样本' }];
    const ids = reportExportChoices('docx', saved).map((c) => c.templateId);
    expect(ids[0]).toBe('');
    expect(ids).toContain('design:T2');
    expect(ids).toContain('custom:3');
    expect(reportExportChoices('pdf').filter((c) => c.templateId === '')).toHaveLength(1);
  });

  it('turns a title into a file name', () => {
    expect(exportFileName('起诉状/（草稿）', 'pdf')).toBe('起诉状_（草稿）.pdf');
    expect(exportFileName('  ', 'html')).toBe('未命名文稿.html');
  });
});
