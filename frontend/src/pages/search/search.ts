// 全局检索: the hits of `global_search_v5` and where each one opens.

export type SearchLocation =
  | { kind: 'case-detail'; caseId: string | null; tab: string }
  | { kind: 'consultation-detail'; consultationId: string | null; tab: string }
  | { kind: 'case-workbench'; caseId: string | null }
  | { kind: 'case-series-workbench'; seriesId: string | null }
  | { kind: 'task-center'; taskId: string }
  | { kind: 'independent-work'; workspaceId: string | null };

export interface GlobalSearchHit {
  id: string;
  kind: 'case' | 'material' | 'artifact' | 'workspace' | 'task';
  title: string;
  snippet: string;
  scope: { id?: string; kind: string; label: string };
  provenance: { sourceId: string; sourceKind: string; sourceLabel: string; sourceRevision: string | null; stale: boolean };
  location: SearchLocation;
}

export type SearchScopeKind = 'all' | 'cases' | 'independent-work';

export const scopeOptions: { value: SearchScopeKind; label: string }[] = [
  { value: 'all', label: '全部' },
  { value: 'cases', label: '仅案件' },
  { value: 'independent-work', label: '独立工作' },
];

export const kindLabels: Record<GlobalSearchHit['kind'], string> = {
  case: '案件',
  material: '材料',
  artifact: '成果',
  workspace: '工作区',
  task: '任务',
};

// Where a hit opens: a route of the app, or a workbench that must be looked
// up first (the case page's and the series' one active workspace).
export type SearchTarget =
  | { route: string }
  | { workbench: { scopeKind: 'case' | 'case_series'; ownerId: string } };

export function searchTarget(location: SearchLocation): SearchTarget {
  switch (location.kind) {
    case 'case-detail':
      return { route: `/case/${location.caseId ?? ''}${location.tab === 'materials' ? '?tab=materials' : ''}` };
    case 'consultation-detail':
      return { route: `/case/${location.consultationId ?? ''}` };
    case 'case-workbench':
      return { workbench: { scopeKind: 'case', ownerId: location.caseId ?? '' } };
    case 'case-series-workbench':
      return { workbench: { scopeKind: 'case_series', ownerId: location.seriesId ?? '' } };
    case 'task-center':
      return { route: `/tasks?taskId=${encodeURIComponent(location.taskId)}` };
    case 'independent-work':
      return { route: location.workspaceId ? `/workbench/${location.workspaceId}` : '/workbench' };
  }
}
