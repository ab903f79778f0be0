// 设置 → 导出抬头: the identity fields exported documents carry, each filled
// in, printed as a blank line to write on, or left out; the date's form;
// the firm logo.
export type FieldMode = 'fill' | 'blank' | 'hidden';
export type DateMode = 'cn_digits' | 'arabic' | 'hidden';

export interface IdentityField { mode: FieldMode; value: string }

export const identityFields = [
  { key: 'firm_name', label: '律所名称' },
  { key: 'address', label: '地址' },
  { key: 'postcode', label: '邮编' },
  { key: 'phone', label: '电话' },
  { key: 'lawyer_name', label: '律师姓名' },
  { key: 'bar_no', label: '执业证号' },
  { key: 'doc_no_prefix', label: '文号前缀' },
] as const;
export type IdentityFieldKey = (typeof identityFields)[number]['key'];

export type ExportIdentity = Record<IdentityFieldKey, IdentityField> & { date_mode: DateMode; logo_file?: string | null };

export const fieldModes: { value: FieldMode; label: string }[] = [
  { value: 'fill', label: '填写' },
  { value: 'blank', label: '留空线' },
  { value: 'hidden', label: '不显示' },
];

export const dateModes: { value: DateMode; label: string }[] = [
  { value: 'cn_digits', label: '二〇二六年一月一日' },
  { value: 'arabic', label: '2026 年 1 月 1 日' },
  { value: 'hidden', label: '不显示日期' },
];

// The stored identity as the form edits it: a missing or odd field is a
// hidden empty one, so the form always has every row.
export function identityForm(stored: Partial<Record<string, unknown>> | null | undefined): ExportIdentity {
  const out = { date_mode: 'cn_digits', logo_file: null } as ExportIdentity;
  for (const { key } of identityFields) {
    const f = (stored?.[key] ?? {}) as Partial<IdentityField>;
    const mode = fieldModes.some((m) => m.value === f.mode) ? (f.mode as FieldMode) : 'hidden';
    out[key] = { mode, value: typeof f.value === 'string' ? f.value : '' };
  }
  const date = stored?.date_mode;
  if (dateModes.some((m) => m.value === date)) out.date_mode = date as DateMode;
  if (typeof stored?.logo_file === 'string') out.logo_file = stored.logo_file;
  return out;
}
