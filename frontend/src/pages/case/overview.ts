// The overview's own logic: each board value with the report version it
// came from, whether the lawyer has overridden it, and the requests that an
// override and a field review send.

import type {
  CaseProjection,
  CaseSchemaProjection,
  FieldProvenance,
  FieldTarget,
  ProjectedField,
  ProjectionRow,
  ReportProjection,
  SchemaSlot,
} from './types';

export interface OverviewCell {
  rowId: string;
  tableName: string;
  logicalKey: string;
  fieldName: string;
  value: unknown;
  reportValue: unknown;
  overridden: boolean; // the lawyer's value differs from the report's
  revision: number; // the override's revision; 0 when never overridden
  sourceReportVersion: number;
  stale: boolean;
}

export function isStaleStatus(status: string): boolean {
  return status === 'stale';
}

// One cell per value of every row, overrides laid over the report's values.
export function overviewCells(projection: ReportProjection | null): OverviewCell[] {
  if (!projection) return [];
  const out: OverviewCell[] = [];
  for (const row of projection.rows) out.push(...rowCells(row, isStaleStatus(projection.status)));
  return out;
}

export function rowCells(row: ProjectionRow, projectionStale: boolean): OverviewCell[] {
  const values = row.values && typeof row.values === 'object' ? row.values : {};
  const overrides = new Map(row.valueOverrides.map((o) => [o.fieldName, o]));
  return Object.keys(values).map((fieldName) => {
    const o = overrides.get(fieldName);
    return {
      rowId: row.rowId,
      tableName: row.tableName,
      logicalKey: row.logicalKey,
      fieldName,
      value: values[fieldName],
      reportValue: o ? o.reportValue : values[fieldName],
      overridden: o ? o.differsFromReport : false,
      revision: o ? o.revision : 0,
      sourceReportVersion: row.sourceReportVersion,
      stale: projectionStale || isStaleStatus(row.status),
    };
  });
}

// The board's labels, as the report's own tables name them; a field the
// page does not know keeps its stored name.
const TABLE_LABELS: Record<string, string> = {
  case_elements: '案件要素',
  party_contacts: '当事人联系人',
  fee_records: '收费记录',
  case_timeline: '办案时间轴',
};

const FIELD_LABELS: Record<string, Record<string, string>> = {
  case_elements: {
    cause: '案由',
    trial_case_number: '审判案号',
    enforcement_case_number: '执行案号',
    authority: '受理法院/承办机关',
    case_type: '案件类型',
    case_domain: '案件领域',
    procedure_stage: '当前程序阶段',
    case_status: '案件状态',
    our_side: '我方代理立场',
    client: '委托人',
    opponent: '对方当事人',
    claim_amount: '诉讼金额',
    filed_at: '立案日期',
    expected_close_at: '预计结案日期',
    handling_judge: '承办法官',
    note: '备注',
  },
  party_contacts: {
    role: '角色',
    name: '姓名',
    aliases: '其他身份',
    phone: '电话',
    email: '邮箱',
    id_no: '证件号',
    address: '地址',
    is_our_side: '我方',
  },
  fee_records: { item: '收费项目', amount: '金额', charged_at: '收费时间', receipt_no: '收据号', note: '备注' },
  case_timeline: { event: '事件', date: '日期', note: '说明', expires_at: '到期日' },
};

export function tableLabel(tableName: string): string {
  return TABLE_LABELS[tableName] ?? tableName;
}

export function fieldLabel(tableName: string, fieldName: string): string {
  return FIELD_LABELS[tableName]?.[fieldName] ?? fieldName;
}

// A value as the page shows it.
export function displayValue(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—';
  if (typeof value === 'string') return value;
  if (typeof value === 'boolean') return value ? '是' : '否';
  if (typeof value === 'number') return String(value);
  return JSON.stringify(value);
}

// The typed text read back in the kind of the value it replaces: a number
// stays a number, structured values must be valid JSON. Null means the
// text cannot stand for such a value.
export function parseEditedValue(text: string, original: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  if (typeof original === 'number') {
    const t = text.trim();
    const n = Number(t);
    if (t === '' || !Number.isFinite(n)) return { ok: false, error: '请输入数字' };
    return { ok: true, value: n };
  }
  if (typeof original === 'boolean') {
    if (text === 'true' || text === '是') return { ok: true, value: true };
    if (text === 'false' || text === '否') return { ok: true, value: false };
    return { ok: false, error: '请输入“是”或“否”' };
  }
  if (original !== null && typeof original === 'object') {
    try {
      return { ok: true, value: JSON.parse(text) };
    } catch {
      return { ok: false, error: '内容不是有效的 JSON' };
    }
  }
  return { ok: true, value: text };
}

export function overrideRequest(caseFileId: string, cell: OverviewCell, value: unknown) {
  return {
    request: {
      caseFileId,
      tableName: cell.tableName,
      logicalKey: cell.logicalKey,
      fieldName: cell.fieldName,
      value,
      expectedRevision: cell.revision,
    },
  };
}

// ---------------------------------------------------------------- field review

export interface ReviewableField {
  key: string;
  label: string;
  target: FieldTarget;
  field: ProjectedField;
  provenance: FieldProvenance;
}

// The facts the case detail offers for field review ("field_review" slots),
// with the slots' labels: the scalars in the detail's order, then the cells
// of its record tables. A fact without provenance has nothing to review
// against; the lawyer's own side and the represented parties have their own
// confirmation.
export function reviewableFields(p: CaseProjection | null, schema: CaseSchemaProjection | null | undefined): ReviewableField[] {
  if (!p || !schema) return [];
  const scalars: SchemaSlot[] = [];
  const tables = new Map<string, SchemaSlot>();
  for (const block of schema.blocks ?? []) {
    for (const slot of block.fields ?? []) {
      if (slot.kind === 'table') tables.set(slot.fieldId, slot);
      else scalars.push(slot);
    }
  }
  const out: ReviewableField[] = [];
  for (const slot of scalars) {
    if (slot.editability !== 'field_review') continue;
    const field = p.scalarFields?.[slot.fieldId];
    if (!field?.provenance) continue;
    out.push({
      key: `s:${slot.fieldId}`,
      label: slot.label,
      target: { kind: 'scalar', fieldPath: slot.fieldId },
      field,
      provenance: field.provenance,
    });
  }
  for (const [table, rows] of Object.entries(p.rowTables ?? {})) {
    const slot = tables.get(table);
    if (!slot || slot.editability === 'representation_review') continue;
    rows.forEach((row, i) => {
      for (const column of slot.columns ?? []) {
        const field = row.cells[column.columnId];
        if (!field?.provenance) continue;
        out.push({
          key: `r:${row.rowId}:${column.columnId}`,
          label: `${slot.label} 第 ${i + 1} 行 · ${column.label}`,
          target: { kind: 'row_cell', rowId: row.rowId, column: column.columnId },
          field,
          provenance: field.provenance,
        });
      }
    });
  }
  return out;
}

// What the page read of the field, so the back end can refuse a review of
// a field that changed since.
export function readSetOf(p: CaseProjection, prov: FieldProvenance) {
  return {
    domainRevision: p.domainRevision,
    fieldRevision: prov.sourceRevision,
    factIds: prov.factId ? [prov.factId] : [],
    sourceViewRevisions: prov.anchors.map((a) => `${a.documentId}:${a.sourceViewRevision}`),
    userLockRevision: prov.userLocked ? prov.sourceRevision : null,
  };
}

export type ReviewAction = { kind: 'confirm' } | { kind: 'correct'; value: unknown; reason: string };

export function reviewRequest(
  p: CaseProjection,
  f: ReviewableField,
  action: ReviewAction,
  requestId: string,
) {
  return {
    request: {
      requestId,
      caseFileId: p.caseId,
      target: f.target,
      expectedDomainRevision: p.domainRevision,
      readSet: readSetOf(p, f.provenance),
      action,
    },
  };
}

// Where a projected field stands, as the case detail names its states.
export const fieldStateLabels: Record<string, string> = {
  confirmed: '已确认',
  candidate: '待核对',
  unknown: '未知',
};

export function fieldStateLabel(state: string): string {
  return fieldStateLabels[state] ?? state;
}

// A case whose materials have not yet been reported on has no case
// projection; the overview command says so with this refusal, which the
// page shows as an empty overview rather than as a failure.
export function isMissingCaseProjection(message: string): boolean {
  return message.includes('案件尚无 active projection');
}

// The state of the case's analysis job, as the case detail labels it.
const ANALYSIS_STATE_LABELS: Record<string, string> = {
  queued: '材料分析排队中',
  paused: '材料分析已暂停',
  failed: '材料分析失败',
  running: '材料分析进行中',
  partial: '材料分析部分完成',
  succeeded: '材料分析完成',
  cancelled: '材料分析已停止',
  awaiting_provider: '等待分析服务',
};
export function analysisStateLabel(state: string): string {
  return ANALYSIS_STATE_LABELS[state] ?? '材料分析状态待核对';
}

// The overview report version the board was projected from (else the
// newest version of the report in the case's report list), as the report
// read takes it.
export interface ReportVersionRef {
  reportId: string;
  sourceKind: string;
  version: number;
}
export function overviewReportRef(detail: {
  overview?: { reportProjection?: { reportDocumentId?: string; reportVersion?: number } | null } | null;
  reports?: Array<{ id: string; sourceKind: string; reportType: string; currentVersion: number }>;
}): ReportVersionRef | null {
  const p = detail.overview?.reportProjection;
  if (p?.reportDocumentId && p.reportVersion) return { reportId: p.reportDocumentId, sourceKind: 'workbench_document', version: p.reportVersion };
  const r = (detail.reports ?? []).find((x) => x.reportType === '案件总览报告');
  return r ? { reportId: r.id, sourceKind: r.sourceKind, version: r.currentVersion } : null;
}

// The report's text as the lawyer reads it on the case page. The stored
// report opens with the program's own coverage line, worded for the program;
// the page says the same in the lawyer's words.
export function reportTextForReading(markdown: string): string {
  return markdown.replace(/^(>\s*)Host 覆盖口径：/m, '$1材料阅读情况：');
}

// The parties the case's report names, offered for confirmation in field
// review (load_case_overview_parties_v5).
export interface OverviewParties {
  parties: { name: string; legalRole: string; ourSide: boolean }[];
  state: 'candidate' | 'confirmed';
  confirmable: boolean;
  domainRevision: number;
  // After a confirmation: the names the case's procedure carried already.
  notice?: string;
}

// 原告 王五（我方）、被告 赵六
export function overviewPartiesText(p: OverviewParties): string {
  return p.parties.map((x) => `${x.legalRole} ${x.name}${x.ourSide ? '（我方）' : ''}`).join('、');
}
