// The element fill form: the schema and filled records as the commands
// answer them, and the small rules the review form keeps.

export type ElementKind = 'Text' | 'Select' | 'Checkbox' | 'Multiple';
export interface ElementKey { key: string; kind: ElementKind; options: string[]; required: boolean }
export interface ElementRow { row_id: string; title: string; keys: ElementKey[]; repeatable: boolean }
export interface ElementSection { header: string; rows: ElementRow[] }
export interface ElementTemplateSchema { template_id: string; name: string; category: string; sections: ElementSection[] }

export interface FilledKey { key: string; value: string; evidence: string; confidence: number | null }
export interface FilledRow { row_id: string; instances: FilledKey[][] }
export interface FilledDocument { template_id: string; rows: FilledRow[]; missing_required: string[] }

export interface ElementCaseSource { kind: 'case_material' | 'workspace_document'; id: string; name: string; hasText: boolean; excluded?: boolean }
export interface ElementFillProgress { stage: string; detail: string }

export const FILL_STAGES: Array<{ stage: string; label: string }> = [
  { stage: 'reading', label: '读取底稿' },
  { stage: 'extracting', label: '抽取要素' },
  { stage: 'finishing', label: '生成复核表单' },
];

export function emptyInstance(row: ElementRow): FilledKey[] {
  return row.keys.map((k) => ({ key: k.key, value: '', evidence: '', confidence: 0 }));
}

// Every row of the schema with its instances: the document's where it has
// them, one empty instance for a row that is not repeatable.
export function alignWithSchema(schema: ElementTemplateSchema, doc: FilledDocument | null): FilledDocument {
  const rows: FilledRow[] = [];
  for (const section of schema.sections) {
    for (const row of section.rows) {
      const found = doc?.rows.find((r) => r.row_id === row.row_id);
      const instances = (found?.instances ?? []).map((inst) =>
        row.keys.map((k) => inst.find((f) => f.key === k.key) ?? { key: k.key, value: '', evidence: '', confidence: 0 }));
      if (!row.repeatable && instances.length === 0) instances.push(emptyInstance(row));
      rows.push({ row_id: row.row_id, instances: row.repeatable ? instances : instances.slice(0, 1) });
    }
  }
  return { template_id: schema.template_id, rows, missing_required: doc?.missing_required ?? [] };
}

// The required elements still empty, as "行标题·键".
export function missingRequired(schema: ElementTemplateSchema, doc: FilledDocument): string[] {
  const out: string[] = [];
  for (const section of schema.sections) {
    for (const row of section.rows) {
      const filled = doc.rows.find((r) => r.row_id === row.row_id);
      for (const inst of filled?.instances ?? []) {
        row.keys.forEach((k, i) => {
          const text = `${row.title}·${k.key}`;
          if (k.required && (inst[i]?.value ?? '').trim() === '' && !out.includes(text)) out.push(text);
        });
      }
    }
  }
  return out;
}

// Several chosen options are kept joined by "@@".
export function choicesOf(value: string): string[] {
  return value.split('@@').map((p) => p.trim()).filter((p) => p !== '');
}
export function joinChoices(choices: string[]): string {
  return choices.join('@@');
}

// What the commands take: confidences as numbers.
export function forCommand(doc: FilledDocument, schema: ElementTemplateSchema): FilledDocument {
  return {
    template_id: doc.template_id,
    rows: doc.rows.map((r) => ({
      row_id: r.row_id,
      instances: r.instances.map((inst) => inst.map((k) => ({ ...k, confidence: typeof k.confidence === 'number' ? k.confidence : 0 }))),
    })),
    missing_required: missingRequired(schema, doc),
  };
}

// Nothing typed or filled yet: a case's prefill may replace it.
export function isBlankDocument(doc: FilledDocument | null): boolean {
  return !doc || doc.rows.every((r) => r.instances.every((inst) => inst.every((k) => k.value.trim() === '')));
}

// The party names the prefill put in, in the form's order: values whose
// evidence is the case's recorded parties.
export function prefilledNames(doc: FilledDocument): string[] {
  const names: string[] = [];
  for (const row of doc.rows)
    for (const inst of row.instances)
      for (const k of inst) if (k.value.trim() && k.evidence.startsWith('案件已录当事人') && !names.includes(k.value)) names.push(k.value);
  return names;
}

// What the prefill did, in words: the names it put in, or why there were
// none (parties the analysis proposes count once the lawyer confirms them).
export function prefillNote(names: string[]): string {
  return names.length
    ? `已预填当事人：${names.join('、')}。其余栏目请核对补全。`
    : '没有可预填的当事人：本案还没有经您确认的当事人。案件总览里分析提出的当事人，要在字段核对里确认后才会记入本案。';
}
