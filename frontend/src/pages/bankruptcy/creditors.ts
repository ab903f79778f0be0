// 债权人总表: the shapes the creditors commands answer, the columns the page
// shows and edits, and the texts it shows the answers by.

export interface Member {
  id: string;
  name: string;
}

export type CellValue = string | number | Member[] | null;

export interface CreditorRow {
  id: string;
  cells: Record<string, CellValue>;
  mine: boolean;
  initialReviewerHasOther: boolean | null;
}

export interface CreditorsStatus {
  supported: boolean;
  exists: boolean;
  complete: boolean;
  canCreate: boolean;
  missingFields: string[];
  reason: string | null;
}

export interface CreditorsList {
  rows: CreditorRow[];
  unreadableCells: number;
}

export interface CreateRowResult {
  row: CreditorRow | null;
  boardId: string;
  uncertain: boolean;
  message: string | null;
}

export interface ImportPreview {
  rows: Record<string, CellValue>[];
  skippedRows: number[];
  blankCells: { row: number; field: string }[];
  ignoredColumns: string[];
  existingCount: number;
}

export interface ImportResult {
  written: number;
  remaining: number;
  uncertain: boolean;
  message: string | null;
}

export interface CreditorsTarget {
  baseToken: string;
  projectId: string;
  expectedAccountFingerprint: string;
}

// The columns of the rows' table, in the table's order.
export const SHOWN_COLUMNS = [
  '序号',
  '债权人名称',
  '类别',
  '申报债权性质',
  '申报债权总额',
  '审核确认债权性质',
  '审核确认债权总额',
  '初审人',
  '复核人',
  '审核状态',
];

export const AMOUNT_COLUMNS = new Set([
  '申报债权总额',
  '申报本金',
  '申报利息',
  '申报损害赔偿（违约金）',
  '申报迟延履行金',
  '申报其他费用',
  '审核确认债权总额',
  '审核确认本金',
  '审核确认利息',
  '审核确认损害赔偿（违约金）',
  '审核确认迟延履行金（劣后债权）',
  '审核确认其他费用',
]);

// The single-select columns and their options.
export const SELECT_OPTIONS: Record<string, string[]> = {
  是否有生效裁判文书: ['是', '否'],
  申报债权性质: ['普通债权', '有财产担保债权', '职工债权', '税款债权', '建设工程款优先债权', '其他'],
  审核确认债权性质: ['普通债权', '有财产担保债权', '职工债权', '税款债权', '建设工程款优先债权', '其他', '不予确认', '暂缓确认'],
  审核状态: ['待初审', '待复核', '已复核', '退回'],
};

// The columns a row's form edits (the people columns go by 指派给我, the
// board id is never edited).
export const EDIT_COLUMNS = [
  '序号',
  '债权人名称',
  '类别',
  '是否有生效裁判文书',
  '债务清册金额',
  '联系人',
  '身份证号',
  '联系电话',
  '电子邮箱',
  '送达地址',
  '申报债权性质',
  '申报债权总额',
  '申报本金',
  '申报利息',
  '申报损害赔偿（违约金）',
  '申报迟延履行金',
  '申报其他费用',
  '审核确认债权性质',
  '审核确认债权总额',
  '审核确认本金',
  '审核确认利息',
  '审核确认损害赔偿（违约金）',
  '审核确认迟延履行金（劣后债权）',
  '审核确认其他费用',
  '债权审核备注',
  '审核状态',
];

const money = new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// A cell as the page shows it: people joined by "、", amounts with two
// decimals and thousands separators.
export function cellText(column: string, value: CellValue | undefined): string {
  if (value == null) return '';
  if (Array.isArray(value)) return value.map((m) => m.name || m.id).join('、');
  if (typeof value === 'number') return AMOUNT_COLUMNS.has(column) ? money.format(value) : String(value);
  return value;
}

// A cell as its form field starts: amounts without separators, so that the
// text sent back reads as the same amount.
export function formText(value: CellValue | undefined): string {
  if (value == null || Array.isArray(value)) return '';
  return String(value);
}

export function formOf(row: CreditorRow | null): Record<string, string> {
  const form: Record<string, string> = {};
  for (const column of EDIT_COLUMNS) form[column] = formText(row?.cells[column]);
  return form;
}

// The cells an edit changes: a cleared field is an empty cell, every other
// changed field goes as typed (the program reads the amounts).
export function editedCells(row: CreditorRow | null, form: Record<string, string>): Record<string, CellValue> {
  const cells: Record<string, CellValue> = {};
  for (const column of EDIT_COLUMNS) {
    const typed = (form[column] ?? '').trim();
    if (typed === formText(row?.cells[column]).trim()) continue;
    cells[column] = typed === '' ? null : typed;
  }
  return cells;
}

// What the page says instead of the rows, or nothing when they can show.
export function statusNote(status: CreditorsStatus): string | null {
  if (!status.supported) {
    return status.reason === 'unconnected' ? '这个项目还没有连接飞书项目库，暂不支持债权人总表。' : '这个项目在团队库里，暂不支持债权人总表。';
  }
  if (!status.exists) return status.canCreate ? '还没有债权人总表，可以由本机项目负责人建表。' : '请项目负责人先建表。';
  if (!status.complete) {
    const missing = status.missingFields.length ? `缺少：${status.missingFields.join('、')}。` : '';
    return `债权表列不齐或类型已变化，请在飞书里核对。${missing}`;
  }
  return null;
}

// The table lives in the project's Feishu Base and is read through the
// Feishu command-line tool; a refusal for the missing tool says where the
// tool is set up.
export const FEISHU_TOOL_NEEDED =
  '债权人总表保存在项目的飞书多维表格里，卷宗台通过飞书 CLI 读写它：请先在设置的「飞书接入」里安装飞书 CLI 或填写它的位置，并登录飞书账号，再回到本页刷新。';

export function feishuToolNeeded(error: string): boolean {
  return /飞书 CLI/.test(error);
}

export function importResultText(result: ImportResult): string {
  if (result.message) return result.message;
  return result.remaining > 0 ? `已写入 ${result.written} 行，另有 ${result.remaining} 行未写入，请核对后再导入其余行。` : `已写入 ${result.written} 行。`;
}

export function visibleRows(rows: CreditorRow[], onlyMine: boolean): CreditorRow[] {
  return onlyMine ? rows.filter((r) => r.mine) : rows;
}

// The workbook's bytes as the import commands take them.
export function byteArray(buffer: ArrayBuffer): number[] {
  return Array.from(new Uint8Array(buffer));
}

// The save dialog of the export: its title, the proposed name and the filter.
export const EXPORT_SAVE_DIALOG = {
  options: {
    title: '导出债权人总表',
    defaultPath: '债权人总表.xlsx',
    filters: [{ name: 'Excel 工作簿', extensions: ['xlsx'] }],
  },
};
