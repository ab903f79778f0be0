// The control of one workbench run (`workbench_control_run_scoped`) that the
// chat and the task center offer: its input, and what its outcome says to
// the lawyer.

// Which run, of which session and workspace, the control is about.
export interface RunControlTarget {
  workspaceId: string;
  expectedWorkspaceRevision: number;
  sessionId: string;
  runId: string;
  runEpoch: number;
  taskId: string | null;
}

export type RunControlAction = 'pause' | 'resume';

export const RUN_CONTROL_TEXTS: Record<RunControlAction, string> = { pause: '暂停', resume: '继续' };

// The command's `input`: exactly its nine keys. Only a resume names the
// task it goes on under.
export function runControlInput(target: RunControlTarget, action: RunControlAction, requestId: string): Record<string, unknown> {
  return {
    workspaceId: target.workspaceId,
    expectedWorkspaceRevision: target.expectedWorkspaceRevision,
    sessionId: target.sessionId,
    runId: target.runId,
    runEpoch: target.runEpoch,
    requestId,
    taskId: action === 'resume' ? target.taskId : null,
    action,
    content: null,
  };
}

export interface RunControlOutcome {
  status: 'accepted' | 'rejected' | 'unavailable' | 'uncertain';
  action?: string;
  code?: string;
  reason?: string;
}

const CODE_TEXTS: Record<string, string> = {
  workbench_control_workspace_revision_stale: '工作台已有新的变化，请刷新后再试',
  workbench_control_scope_rejected: '当前工作区已经变化或不唯一，请回到原来的页面再继续',
  workbench_control_identity_rejected: '这条任务的运行已经变化，请刷新后再看',
  workbench_control_request_conflict: '这个操作已经提交过，请刷新后再看',
  workbench_control_input_rejected: '操作请求不完整，请刷新后再试',
  workbench_control_c036_unavailable: '助手现在不能接受这个操作，请稍后再试',
  workbench_control_host_unavailable: '助手运行服务暂时不可用，请稍后再试',
  workbench_control_dispatch_uncertain: '操作已提交，暂时没有收到结果，请稍后刷新查看',
  workbench_control_internal: '操作没有完成，请稍后再试',
};

// None when the run took the control; else one sentence: the back end's
// own reason when it gave one, else what its code means.
export function runControlNote(outcome: RunControlOutcome, action: RunControlAction): string | null {
  if (outcome.status === 'accepted') return null;
  const verb = RUN_CONTROL_TEXTS[action];
  const reason = (outcome.reason ?? '').trim();
  if (reason) return `未能${verb}：${reason}`;
  const code = outcome.code ?? '';
  return `未能${verb}：${CODE_TEXTS[code] ?? (code ? `操作没有完成（${code}）` : '操作没有完成，请稍后再试')}`;
}

// A new request id of one control: the back end takes a UUID.
export function newControlRequestId(): string {
  return crypto.randomUUID();
}
