// 重新分析 and the unlock of a protected PDF, as the lawyer reads them: what
// `reanalyze_case_file_v5` answered, how that round went on, and what
// `unlock_password_protected_material_v5` reported for each material.
import type { AnalysisSummary } from '../../lib/workbench';
import { lastFailureMessage, phaseText, type CoverageFailure } from '../import/importing';

export interface ReanalysisRescan {
  status: string;
  scanCompleteness: string | null;
  scanGeneration: number | null;
  addedCount: number;
  missingCount: number;
  modifiedCount: number;
  movedCount: number;
  errorCode: string | null;
}

// The command's answer; the unlock's round is the same, or
// {status: "failed", message} when it could not be started.
export interface ReanalysisResult {
  status: string;
  caseFileId?: string;
  analysisJobId?: string;
  rescan?: ReanalysisRescan | null;
  message?: string;
}

export interface Note {
  tone: 'success' | 'warning' | 'info' | 'error';
  title: string;
  lines: string[];
}

function rescanLines(r: ReanalysisRescan | null | undefined): string[] {
  if (!r) return [];
  if (r.status === 'failed')
    return ['分析前未能重新扫描文件夹，按上次扫描的材料分析。', ...(r.errorCode ? [`详情：${r.errorCode}`] : [])];
  const parts: string[] = [];
  const counts: Array<[number, string]> = [
    [r.addedCount, '新增'],
    [r.modifiedCount, '修改'],
    [r.movedCount, '移动或改名'],
    [r.missingCount, '缺失'],
  ];
  for (const [n, word] of counts) if (n > 0) parts.push(`${word} ${n} 份`);
  return parts.length ? [`分析前重新扫描了文件夹：${parts.join('，')}。`] : [];
}

// What one round's start means for the lawyer.
export function reanalysisNote(r: ReanalysisResult): Note {
  const lines = rescanLines(r.rescan);
  switch (r.status) {
    case 'queued':
      return { tone: 'success', title: '已开始重新分析，完成后页面会更新。', lines };
    case 'awaiting_provider':
      return { tone: 'warning', title: '已排上重新分析，AI 服务可用后开始。', lines };
    case 'already_running':
      return { tone: 'info', title: '本案已有分析在进行，这次不另开一轮；它结束后如仍有变化，可再点“重新分析”。', lines };
    case 'failed':
      return { tone: 'error', title: `未能开始重新分析：${r.message ?? '原因不明'}`, lines };
    default:
      return { tone: 'info', title: `重新分析：${r.status}`, lines };
  }
}

// The round a 重新分析 started (or joined), to follow to its end; null when
// the answer names none to follow.
export function roundToFollow(r: ReanalysisResult, current: AnalysisSummary | null): string | null {
  if (r.status === 'failed') return null;
  if (r.analysisJobId) return r.analysisJobId;
  return r.status === 'already_running' && current ? current.id : null;
}

const ENDED = ['succeeded', 'partial', 'failed', 'cancelled'];

// The note of a followed round as the case's latest analysis shows it: the
// start note until the round is seen, then where it is, then how it ended.
// A material's failure reads by that material's own cause (the case's
// failures), as on the import page.
export function followedRoundNote(
  start: Note,
  jobId: string,
  a: AnalysisSummary | null | undefined,
  failures?: CoverageFailure[],
): Note {
  if (!a || a.id !== jobId) return start;
  const lines = [...start.lines];
  const failed = typeof a.failedSourceFiles === 'number' && a.failedSourceFiles > 0 ? a.failedSourceFiles : 0;
  const failure = lastFailureMessage(a.lastFailure, failures).summary;
  switch (a.state) {
    case 'running': {
      const done = a.processedSourceFiles;
      const total = a.totalSourceFiles;
      const step = phaseText(a.phase);
      const count = typeof done === 'number' && typeof total === 'number' && total > 0 ? `，已处理 ${done} / ${total} 份文件` : '';
      return { tone: 'info', title: `正在重新分析${step ? `（${step}）` : ''}${count}。`, lines };
    }
    case 'awaiting_provider':
      return { tone: 'warning', title: '重新分析在等待 AI 服务，可用后开始。', lines };
    case 'paused':
      return { tone: 'warning', title: '重新分析已暂停。', lines: failure ? [...lines, failure] : lines };
    case 'succeeded':
      if (failed) return { tone: 'warning', title: `重新分析已完成，${failed} 份材料识别失败，见“材料”。`, lines };
      return { tone: 'success', title: '重新分析已完成。', lines };
    case 'partial':
      return {
        tone: 'warning',
        title: `重新分析已结束，但没有全部完成${failed ? `（${failed} 份材料识别失败）` : ''}。`,
        lines: failure ? [...lines, failure] : lines,
      };
    case 'failed':
      return { tone: 'error', title: `重新分析失败：${failure || '原因不明'}`, lines };
    case 'cancelled':
      return { tone: 'info', title: '重新分析已取消。', lines };
    default:
      return start;
  }
}

export function roundEnded(jobId: string, a: AnalysisSummary | null | undefined): boolean {
  return !!a && a.id === jobId && ENDED.includes(a.state);
}

// What a refused 重新分析 means for the lawyer. The command answers its
// refusal as a code ("case_reanalysis_<reason>", the inventory's with
// ":<unreadable folders>"); a refusal that already reads as a sentence is
// shown as it is. The code stays below the sentence, for support.
const REFUSALS: Record<string, string> = {
  scope_invalid: '无法确认当前的数据空间或用户，请重启软件后再试。',
  directory_invalid: '案件文件夹无效或读不了，请确认文件夹还在、有读取权限后再试。',
  not_directory: '案件材料的位置不是文件夹，请检查案件的源文件夹。',
  classification_invalid: '案件分类无效，请在案件信息里重新选择分类后再试。',
  material_root_conflict: '案件的源文件夹已被另一个案件使用。',
  persistence_failed: '保存分析任务失败，请稍后再试；问题持续时请把详情发给技术支持。',
  analysis_authority_unavailable: '当前 AI 设置无法用于分析，请到「设置 → AI 服务」检查模型设置后再试。',
  analysis_inventory_unavailable: '还没有一次完整的文件夹扫描可供分析，请确认案件文件夹还在、能够读取后再点“重新分析”。',
};

export function reanalysisRefusal(text: string): Note {
  const m = /^case_reanalysis_([a-z_]+)(?::(\d+))?$/.exec(text.trim());
  if (!m) return { tone: 'error', title: `重新分析未能开始：${text}`, lines: [] };
  const sentence = REFUSALS[m[1]] ?? '重新分析未能开始，请稍后再试；问题持续时请把详情发给技术支持。';
  const lines: string[] = [];
  if (m[2]) lines.push(`有 ${m[2]} 个子文件夹读不了，扫描因此不完整。`);
  lines.push(`详情：${text.trim()}`);
  return { tone: 'error', title: `重新分析未能开始：${sentence}`, lines };
}

export interface UnlockEntry {
  relativePath: string;
  reason: string;
}

export interface UnlockReport {
  unlocked: number;
  stillLocked: number;
  failed: UnlockEntry[];
  locked: UnlockEntry[];
  unlockedPaths: string[];
  reanalysis?: ReanalysisResult;
}

export interface UnlockOutcome {
  // Nothing was unlocked: the dialog stays open with `error`.
  error: string | null;
  note: Note | null;
}

function entryLine(e: UnlockEntry, single: boolean): string {
  return single ? e.reason : `${e.relativePath}：${e.reason}`;
}

// The report as the dialog and the panel show it. Only an unlocked material
// closes the dialog; a wrong password is said to be wrong.
export function unlockOutcome(report: UnlockReport): UnlockOutcome {
  const refused = [...(report.locked ?? []), ...(report.failed ?? [])];
  if (!report.unlocked) {
    const single = refused.length === 1;
    return { error: refused.length ? refused.map((e) => entryLine(e, single)).join('；') : '没有解锁任何材料', note: null };
  }
  const lines = [`已解锁：${report.unlockedPaths.join('、')}`];
  for (const e of report.locked ?? []) lines.push(`仍未解锁 ${e.relativePath}：${e.reason}`);
  for (const e of report.failed ?? []) lines.push(`未能处理 ${e.relativePath}：${e.reason}`);
  let tone: Note['tone'] = refused.length ? 'warning' : 'success';
  let round = '材料会在下一轮分析中重新识别。';
  if (report.reanalysis) {
    const n = reanalysisNote(report.reanalysis);
    round = n.title;
    lines.push(...n.lines);
    if (n.tone === 'error' || n.tone === 'warning') tone = 'warning';
  }
  return { error: null, note: { tone, title: `已解锁 ${report.unlocked} 份材料。${round}`, lines } };
}
