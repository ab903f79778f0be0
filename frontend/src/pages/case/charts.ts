// The chart workspace as the 图表 tab reads it, and the Chinese texts of the
// bare codes its commands answer.

export interface CaseVisualView {
  id: string;
  kind: string;
  title: string;
  renderer: string;
  map: Record<string, unknown>;
  emphasisSource: 'none' | 'user' | 'model';
  origin: 'projection' | 'assistant' | 'master_timeline_pipeline';
  createdAt: string;
}

export interface CaseVisualWorkspace {
  schemaVersion: number;
  visualMode: string;
  views: CaseVisualView[];
}

export interface CaseVisualWorkspaceView {
  workspaceId: string;
  caseFileId: string;
  schemaVersion: number;
  workspace: CaseVisualWorkspace;
  revision: number;
  createdAt: string;
  updatedAt: string;
}

export interface CaseVisualRevisionEntry {
  revision: number;
  source: 'generated' | 'user_edit' | 'restore';
  summary: string;
  createdAt: string;
}

export const visualModes = ['松烟风', '白描', '点阵风'] as const;

const kindLabels: Record<string, string> = {
  numbered_point_timeline: '编号时间轴',
  dated_point_timeline: '日期时间轴',
  proportional_gantt: '比例甘特图',
  comparison_table: '对比表',
  relation_tree: '关系树',
  master_timeline: '总时间轴',
  legal_relation: '法律关系图',
  trial_confrontation: '庭审对质图',
};
export function kindLabel(kind: string): string {
  return kindLabels[kind] ?? kind;
}

const originLabels: Record<string, string> = {
  projection: '由案件数据生成',
  assistant: '案件助手绘制',
  master_timeline_pipeline: '总时间轴流程',
};
export function originLabel(origin: string): string {
  return originLabels[origin] ?? origin;
}

const sourceLabels: Record<string, string> = { generated: '生成', user_edit: '律师修改', restore: '恢复' };
export function revisionSourceLabel(source: string): string {
  return sourceLabels[source] ?? source;
}

const codeTexts: Record<string, string> = {
  visual_workspace_stale_revision: '图表已在别处修改，已重新读取，请再操作一次',
  visual_workspace_scope_not_found: '案件不存在或已归档',
  visual_workspace_revision_not_found: '该历史版本不存在',
  visual_workspace_invalid_schema: '图表工作区格式或风格无效',
  visual_workspace_invalid_view: '图表内容无效',
  visual_workspace_invalid_emphasis: '图表的强调项不符合规则',
  visual_workspace_invalid_master_timeline: '总时间轴只能由总时间轴流程保存',
  visual_workspace_corrupt: '已存的图表工作区无法读取',
  visual_workspace_history_corrupt: '该历史版本无法读取',
  visual_workspace_begin_failed: '数据库正忙，请稍后再试',
  visual_workspace_view_not_found: '找不到这张图表',
  visual_export_xlsx_failed: '生成 Excel 失败',
  visual_export_mkdir_failed: '无法创建保存的文件夹',
  visual_export_write_failed: '无法写入文件，原文件未改动',
  visual_export_empty_content: '没有可导出的图',
  visual_export_invalid_content: '图片数据无法解码',
  visual_export_invalid_png: '图片不是有效的 PNG',
};
// The text shown for a command's failure: the code's meaning followed by the
// code itself; a code it does not know, as it came. A code followed by the
// system's own description ("code: detail") keeps the description.
export function visualErrorText(message: string): string {
  const code = message.trim();
  const text = codeTexts[code];
  if (text) return `${text}（${code}）`;
  const m = /^([a-z_]+): ?([\s\S]*)$/.exec(code);
  if (m && codeTexts[m[1]]) return `${codeTexts[m[1]]}：${m[2]}（${m[1]}）`;
  return code;
}

// The omission records worth the lawyer's time: those that leave a piece of
// the source or a body out. The exported PDF and Word files list the same.
export function listedOmissions<T extends { omitted: string[]; bodyDropped?: string | null }>(records: T[]): T[] {
  return records.filter((r) => r.omitted.length > 0 || typeof r.bodyDropped === 'string');
}
