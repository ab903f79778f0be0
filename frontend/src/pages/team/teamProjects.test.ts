import { describe, expect, it } from 'vitest';
import { handOverCandidates, linkCandidates, memberDraft, memberSpecs, projectOfCase, type BoardProject } from './teamProjects';

const roster = [
  { memberId: 'L', displayName: '李律师', color: '#111111', role: 'leader' },
  { memberId: 'M1', displayName: '王律师', color: '#222222', role: 'member' },
  { memberId: 'M2', displayName: '赵律师', color: '#333333', role: 'member' },
];

function project(over: Partial<BoardProject>): BoardProject {
  return {
    teamProjectId: 'p', displayName: '甲公司尽调', localCaseId: null, linked: false, ownerMemberId: 'L',
    ownerDisplayName: '李律师', ownerSeq: 1, memberCount: 0, members: [], canEditMembers: true, reviewMode: 'self',
    taskCount: 0, overdueCount: 0, myOpenCount: 0, currentNodeTitle: null, lastOutputAt: null, syncIssue: null, rejectedEventCount: 0, ...over,
  };
}

describe('team projects', () => {
  it('finds the project linked to a case, and the ones left to link', () => {
    const board = {
      projects: [
        project({ teamProjectId: 'a', localCaseId: 'case-1', linked: true }),
        project({ teamProjectId: 'b' }),
        // Unlinked here, the case id a stale one: not the case's project.
        project({ teamProjectId: 'c', localCaseId: 'case-2', linked: false }),
      ],
    };
    expect(projectOfCase(board, 'case-1')?.teamProjectId).toBe('a');
    expect(projectOfCase(board, 'case-2')).toBeNull();
    expect(linkCandidates(board).map((p) => p.teamProjectId)).toEqual(['b', 'c']);
  });

  it.each([
    { name: 'the owner alone', members: [], owner: 'L', ticked: ['L'] },
    { name: 'a list with a teammate', members: ['L', 'M2'], owner: 'L', ticked: ['L', 'M2'] },
    // The owner missing from the rows (a hand-over not yet replayed) is still ticked.
    { name: 'an owner outside the rows', members: ['M2'], owner: 'M1', ticked: ['M1', 'M2'] },
    // A member gone from the team is not offered again.
    { name: 'a member who left', members: ['L', 'X'], owner: 'L', ticked: ['L'] },
  ])('drafts the member list: $name', ({ members, owner, ticked }) => {
    const p = project({ ownerMemberId: owner, members: members.map((id) => ({ memberId: id, displayName: id, color: '', role: 'member' })) });
    const rows = memberDraft(roster, p);
    expect(rows.filter((r) => r.included).map((r) => r.memberId)).toEqual(ticked);
    expect(rows.filter((r) => r.owner).map((r) => r.memberId)).toEqual([owner]);
    expect(memberSpecs(rows)).toEqual(ticked.map((id) => ({ memberId: id, role: id === owner ? 'owner' : 'member' })));
  });

  it('offers the hand-over to everyone but the owner', () => {
    expect(handOverCandidates(roster, project({ ownerMemberId: 'M1' })).map((m) => m.memberId)).toEqual(['L', 'M2']);
  });
});
