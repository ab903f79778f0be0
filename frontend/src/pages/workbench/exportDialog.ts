// The 导出 dialog's choices: which looks each format offers, the file name
// the save dialog proposes and the filter it shows. The program routes and
// refuses; the dialog only offers what its routes take.
export type ExportFormat = 'pdf' | 'docx' | 'html';

export interface ExportChoice {
  templateId: string;
  label: string;
  group: '常规' | '设计版式' | '文种版式' | '我的模板';
}

// A template learned from the lawyer's own Word sample, as the template
// list answers it.
export interface SavedExportTemplate {
  id: string;
  name: string;
}

export const exportFormats: { value: ExportFormat; label: string }[] = [
  { value: 'pdf', label: 'PDF' },
  { value: 'docx', label: 'Word（docx）' },
  { value: 'html', label: '网页（html）' },
];

const designFamilies: ExportChoice[] = [
  { templateId: 'design:T1', label: 'T1 法院', group: '设计版式' },
  { templateId: 'design:T2', label: 'T2 意见书', group: '设计版式' },
  { templateId: 'design:T3', label: 'T3 备忘录', group: '设计版式' },
  { templateId: 'design:T4', label: 'T4 报告', group: '设计版式' },
  { templateId: 'design:T5', label: 'T5 内部', group: '设计版式' },
];

// The lecture deck is a web page only: a presentation with its own player.
const lectureDeck: ExportChoice = { templateId: 'design:d1', label: 'd1 讲演', group: '设计版式' };

// The contract family prints only as Word.
const contractFamily: ExportChoice = { templateId: 'design:T6', label: 'T6 合同', group: '设计版式' };

const legalKinds: ExportChoice[] = [
  { templateId: 'legal:contract', label: '合同', group: '文种版式' },
  { templateId: 'legal:agreement', label: '协议', group: '文种版式' },
  { templateId: 'legal:lawyer_letter', label: '律师函', group: '文种版式' },
  { templateId: 'legal:due_diligence', label: '尽调报告', group: '文种版式' },
  { templateId: 'legal:application', label: '申请书', group: '文种版式' },
  { templateId: 'legal:complaint', label: '起诉状', group: '文种版式' },
];

// The program's built-in Word looks.
const wordLooks: ExportChoice[] = [
  { templateId: 'legal_filing', label: '法律文书', group: '常规' },
  { templateId: 'legal_presentation', label: '对外精装', group: '常规' },
  { templateId: 'opinion_letter', label: '意见书·书卷风', group: '常规' },
  { templateId: 'editor', label: '编辑器样式', group: '常规' },
  { templateId: 'official', label: '公文报告', group: '常规' },
];

// 文种版式 and the contract family print only as Word; the other designed
// families go to every format. Saved templates go to every format too: a
// learned look shapes the Word file, PDF and web page stay plain.
export function exportChoices(format: ExportFormat, saved: SavedExportTemplate[] = []): ExportChoice[] {
  const mine = saved
    .filter((t) => t.id.startsWith('custom:'))
    .map((t): ExportChoice => ({ templateId: t.id, label: t.name, group: '我的模板' }));
  switch (format) {
    case 'pdf':
      return [{ templateId: '', label: '普通', group: '常规' }, ...designFamilies, ...mine];
    case 'html':
      return [
        { templateId: '', label: '普通（阅读版）', group: '常规' },
        { templateId: 'opinion_letter', label: '信笺（A4）', group: '常规' },
        ...designFamilies,
        lectureDeck,
        ...mine,
      ];
    case 'docx':
      return [...wordLooks, ...designFamilies, contractFamily, ...legalKinds, ...mine];
  }
}

// The choice kept when the format changes, else the format's first.
export function keptTemplateId(format: ExportFormat, templateId: string, saved: SavedExportTemplate[] = []): string {
  const choices = exportChoices(format, saved);
  return choices.some((c) => c.templateId === templateId) ? templateId : choices[0]!.templateId;
}

// The title as a file name: characters no folder takes become "_".
export function exportFileName(title: string, format: ExportFormat): string {
  const base = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').trim() || '未命名文稿';
  return `${base}.${format}`;
}

// A case report's choices: its own default look first (sent without a
// template), then what the document export offers.
export function reportExportChoices(format: ExportFormat, saved: SavedExportTemplate[] = []): ExportChoice[] {
  return [
    { templateId: '', label: '报告默认', group: '常规' },
    ...exportChoices(format, saved).filter((c) => c.templateId !== ''),
  ];
}

// With a case, the save dialog opens in the case's folder.
export function saveDialogArgs(title: string, format: ExportFormat, dialogTitle = '导出文稿', caseId: string | null = null) {
  const names: Record<ExportFormat, string> = { pdf: 'PDF 文件', docx: 'Word 文档', html: '网页文件' };
  return {
    options: {
      title: dialogTitle,
      defaultPath: exportFileName(title, format),
      caseId,
      filters: [{ name: names[format], extensions: [format] }],
    },
  };
}

// What the AI lecture deck export answers.
export interface DeckExportResult {
  path: string;
  mode: 'ai' | 'mechanical';
  fallbackReason?: string;
  pages: number;
  paraphrasePages: number;
}

export function deckModeText(mode: DeckExportResult['mode']): string {
  return mode === 'ai' ? '由 AI 编排' : '按文稿结构机械切页';
}
