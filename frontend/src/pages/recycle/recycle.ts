// The records of the recycle bin as its commands answer them.
export interface DeletedItem {
  id: string;
  objectType: string;
  title: string;
  scopeLabel: string;
  deletedAt: string | null;
  revision: number;
  canPurge: boolean;
  purgeReason: string | null;
}

export interface RestoreAnswer {
  status: 'restored' | 'conflict';
  reason?: string;
}

export interface PurgeAnswer {
  status: 'purged' | 'purgedWithCleanupPending' | 'blocked' | 'conflict';
  reason?: string;
}

// What stays beside an item after 彻底删除: nothing once it is gone; the
// reason when it was refused or when files are still to be cleaned up.
export function purgeNote(answer: PurgeAnswer): string {
  switch (answer.status) {
    case 'purged': return '';
    case 'purgedWithCleanupPending': return `已彻底删除；${answer.reason ?? '部分文件稍后清理'}`;
    case 'blocked': return `不能彻底删除：${answer.reason ?? '该项仍被其他内容使用'}`;
    default: return `未能彻底删除：${answer.reason ?? '该项已变化，请刷新后再试'}`;
  }
}

export interface CaseArchiveAnswer {
  status: string;
  caseFileId: string;
  analysisCancelFailures: Array<{ analysisJobId: string; reasonCode: string }>;
}

const LABELS: Record<string, string> = {
  case_file: '案件',
  workbench_workspace: '工作台',
  workbench_document: '文稿',
  contract_review_record: '合同审查',
  hearing_session: '庭审',
};

export function objectTypeLabel(objectType: string): string {
  return LABELS[objectType] ?? objectType;
}

// What the case list says after an archive: the analysis jobs that could not
// be stopped are named by count, the rest needs no words.
export function archiveNotice(answer: CaseArchiveAnswer): string {
  const failed = answer.analysisCancelFailures?.length ?? 0;
  return failed > 0 ? `已归档，案件已移入回收站，可在那里恢复；${failed} 个分析任务未能停止。` : '已归档，案件已移入回收站，可在那里恢复。';
}
