// The team projects as the pages show them: this installation's team, the
// board's projects, the link of a diligence case, and the member list an
// owner edits.
import type { TeamChannelStatus } from './team';

export interface TeamMember {
  memberId: string;
  displayName: string;
  color: string;
  role: string;
  isSelf?: boolean;
}

// What `team_status_v5` answers (the 团队 page reads the same).
export type TeamStatus = TeamChannelStatus;

export interface BoardProject {
  teamProjectId: string;
  displayName: string;
  localCaseId: string | null;
  linked: boolean;
  ownerMemberId: string;
  ownerDisplayName: string;
  ownerSeq: number;
  memberCount: number;
  members: TeamMember[];
  canEditMembers: boolean;
  reviewMode: string;
  // The board's counts: tasks not deleted, of those the ones past their due
  // date (the day at UTC+8) and the ones waiting for this member.
  taskCount: number;
  overdueCount: number;
  myOpenCount: number;
  // The plan node the newest work named, and when the newest work came.
  currentNodeTitle: string | null;
  lastOutputAt: string | null;
  syncIssue: string | null;
  rejectedEventCount: number;
}

export interface TeamBoard {
  projects: BoardProject[];
}

export interface ProjectLink {
  teamProjectId: string;
  displayName: string;
  localCaseId: string | null;
  createdByMemberId: string;
  createdAt: string;
  linked: boolean;
}

// The team project a local case is linked to, if any.
export function projectOfCase(board: TeamBoard, caseId: string): BoardProject | null {
  return board.projects.find((p) => p.linked && p.localCaseId === caseId) ?? null;
}

// The projects teammates announced that no local case is linked to yet.
export function linkCandidates(board: TeamBoard): BoardProject[] {
  return board.projects.filter((p) => !p.linked);
}

export interface MemberDraftRow {
  memberId: string;
  displayName: string;
  included: boolean;
  owner: boolean;
}

// One row per roster member, in roster order: the project's members ticked,
// its owner ticked and marked; members of the list no longer on the roster
// are left out (the back end accepts only members of the team).
export function memberDraft(roster: TeamMember[], project: BoardProject): MemberDraftRow[] {
  const listed = new Set(project.members.map((m) => m.memberId));
  return roster.map((m) => ({
    memberId: m.memberId,
    displayName: m.displayName,
    included: listed.has(m.memberId) || m.memberId === project.ownerMemberId,
    owner: m.memberId === project.ownerMemberId,
  }));
}

// The list the set-members command takes: the ticked rows, the owner's as "owner".
export function memberSpecs(rows: MemberDraftRow[]): { memberId: string; role: string }[] {
  return rows.filter((r) => r.included).map((r) => ({ memberId: r.memberId, role: r.owner ? 'owner' : 'member' }));
}

// Whom the owner may hand the project to: the other members of the team.
export function handOverCandidates(roster: TeamMember[], project: BoardProject): TeamMember[] {
  return roster.filter((m) => m.memberId !== project.ownerMemberId);
}

export function reviewModeLabel(mode: string): string {
  if (mode === 'self') return '各自采用，无需复核';
  if (mode === 'peer') return '负责人批准后采用';
  return mode;
}
