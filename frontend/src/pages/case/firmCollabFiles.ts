// 协同 on the case page: the binding and shared-file records the back end
// answers, and the state words as the lawyer reads them.
export interface CaseBinding {
  caseId: string;
  caseTitle: string;
  projectId: number;
  projectName: string;
  folder: string;
  relFolder: string;
}
export interface CollabFileEntry {
  path: string;
  localState: 'same' | 'local_only' | 'remote_only' | 'remote_newer' | 'both_changed' | 'local_changed';
  version?: number;
  updatedBy?: { login: string; display: string };
  updatedAt?: string;
  conflictOf?: string;
}
export interface CollabFilesView {
  files: CollabFileEntry[];
  sides: { path: string; of: string; version: number }[];
}
export interface PullOutcome {
  updated: { path: string; version: number | null; result: string }[];
  saved_aside: { path: string; version: number | null; side_path: string }[];
  warnings: string[];
}

const LABELS: Record<string, string> = {
  same: '和服务器一致',
  local_only: '只在本机，没有共享',
  remote_only: '服务器有、本机没有',
  remote_newer: '服务器有更新，本机还没拉取',
  both_changed: '两边都改了',
  local_changed: '本机改了，还没上传',
};

export function stateLabel(state: string): string {
  return LABELS[state] ?? '状态未知';
}
