// The local semantic search service as the settings page shows it: the
// status record of the back end and the words for its states and phases.

export interface KbIndexState {
  state: string;
  files?: number;
  segments?: number;
}

export interface LawSemanticLaunchInfo {
  home: string;
  problem: string | null;
  phase: string;
  detail: string | null;
}

export interface LawSemanticStatus {
  state: 'unconfigured' | 'invalid' | 'unreachable' | 'connected';
  address: string | null;
  model: string | null;
  articles: number | null;
  ready: boolean | null;
  versions_match: boolean | null;
  reason: string | null;
  launch: LawSemanticLaunchInfo | null;
  kb: KbIndexState | null;
}

export interface SemanticHomeDetection {
  found: boolean;
  home: string | null;
  problem: string | null;
  fixed_location: boolean;
  package_version: string | null;
  law_index_corpus_version: string | null;
}

export interface LawSemanticInstallResult {
  version: string;
  law_index_corpus_version: string | null;
  replaced: boolean;
}

const stateLabels: Record<string, string> = {
  unconfigured: '未配置',
  invalid: '地址不对',
  unreachable: '连不上',
  connected: '已连接',
};

const phaseLabels: Record<string, string> = {
  starting: '正在启动',
  running_own: '运行中（卷宗台启动）',
  no_response: '卷宗台启动的服务这次没有应答',
  running_external: '运行中（不是卷宗台启动的）',
  stopped: '已停止',
  failed: '上次启动失败',
  none: '没有运行',
  unavailable: '无法判断',
};

const kbLabels: Record<string, string> = {
  unsupported: '这个版本不索引知识库',
  not_passed: '没有交给它知识库',
  indexing: '正在建知识库索引',
  ready: '知识库索引已就绪',
  root_mismatch: '它索引的不是当前知识库',
};

export function semanticStateLabel(state: string): string {
  return stateLabels[state] ?? state;
}

export function semanticPhaseLabel(phase: string): string {
  return phaseLabels[phase] ?? phase;
}

export function kbIndexLabel(kb: KbIndexState | null): string {
  if (!kb) return '';
  const label = kbLabels[kb.state] ?? kb.state;
  return kb.files !== undefined ? `${label}（${kb.files} 个文件）` : label;
}

// Our own process can be stopped; starting makes sense when nothing of ours runs.
export function canStop(status: LawSemanticStatus | null): boolean {
  const phase = status?.launch?.phase;
  return phase === 'running_own' || phase === 'no_response' || phase === 'starting';
}
