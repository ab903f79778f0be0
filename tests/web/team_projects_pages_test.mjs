// 尽调项目 → 团队 and 团队项目 against the real program on a fresh home, on a
// LAN of its own (tests/lan/run-in-lan.sh), with a second copy of the
// program (QM_PEER_PROGRAM) on a data home of its own as the teammate. The
// program under the page creates the team (李律师, the leader); the
// teammate (王律师) joins it with a ticket and is driven through the
// program's own commands. The page shares a case, is refused a bad name and
// keeps it, links another case to the teammate's announced project and
// detaches it (the teammate first puts the leader on its list); on 团队项目 the owner adds the teammate to the list, hands the
// project over (the teammate's computer then shows the same owner and
// version), a page opened before the hand-over is refused the list it
// saves, and once the new owner takes this member off the list the project
// leaves the page; while that removal comes altered after signing it is
// refused and shows as the project's count.
//
//   node team_projects_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, startPeer, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);

async function newCase(call, root, name) {
  const folder = join(root, `${name}-数据室`);
  mkdirSync(folder, { recursive: true });
  const made = await call('create_diligence_project_v5', { input: { targetName: name, materialPath: folder } });
  return made.projectId;
}

const boardProject = async (call, name) =>
  (await call('team_board_overview_v5', {})).projects.find((p) => p.displayName === name) ?? null;

const peer = await startPeer();
let ownCase = '';
let otherCase = '';
let teamProjectId = '';
let leaderId = '';
let mateId = '';
const { check, finish } = await startBrowser();

try {
  await check('团队 and 团队项目 before there is a team', async (page, problems) => {
    const alone = await newCase(invoke, process.env.QM_WORK, '丁公司');
    await openRoute(page, info, `/diligence/${alone}`);
    await page.getByTestId('team-none').waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('team-share').count(), 0);
    await page.click('[data-nav="team-projects"]');
    await page.getByTestId('team-projects-none').waitFor({ timeout: 30000 });
    assert.deepEqual(problems, []);
  });

  const created = await invoke('team_create_v5', { teamName: '诉讼团队', displayName: '李律师', color: '#2563EB' });
  leaderId = created.localMemberId;
  const { ticket } = await invoke('team_issue_join_ticket_v5', {});
  const joined = await peer.invoke('team_join_v5', { ticketOrSecret: ticket, displayName: '王律师', color: '#16A34A' });
  mateId = joined.localMemberId;
  await until('the leader lists the teammate',
    async () => (await invoke('team_status_v5', {})).members.some((m) => m.memberId === mateId), 60000);
  ownCase = await newCase(invoke, process.env.QM_WORK, '甲公司');
  otherCase = await newCase(invoke, process.env.QM_WORK, '丙公司');
  const mateCase = await newCase(peer.invoke, peer.home, '乙公司');
  // The teammate shares a case and puts the leader on its list, so that the
  // leader sees the project.
  const mateProject = await peer.invoke('team_share_diligence_project_v5', { projectId: mateCase, displayName: '乙公司尽调' });
  await peer.invoke('team_set_project_members_v5', {
    projectId: mateProject.teamProjectId,
    members: [{ memberId: mateId, role: 'owner' }, { memberId: leaderId, role: 'member' }],
  });

  await check('尽调项目 → 团队: share, a bad name kept, link to the teammate\'s project, unlink', async (page, problems) => {
    await openRoute(page, info, `/diligence/${ownCase}`);
    await page.getByTestId('team-share').waitFor({ timeout: 30000 });
    assert.equal(await field(page, 'team-share-name').inputValue(), '甲公司尽调', 'the name starts from the target');
    await field(page, 'team-share-name').fill('甲/公司');
    await page.getByTestId('team-share').click();
    await page.getByTestId('team-error').waitFor({ timeout: 30000 });
    assert.equal((await page.getByTestId('team-error').textContent()).trim(), '团队项目名称含有非法字符');
    assert.equal(await field(page, 'team-share-name').inputValue(), '甲/公司', 'the form keeps the name');
    assert.equal((await invoke('team_board_overview_v5', {})).projects.some((p) => p.localCaseId === ownCase), false);

    await field(page, 'team-share-name').fill('甲公司尽调');
    await page.getByTestId('team-share').click();
    await page.getByTestId('team-linked').waitFor({ timeout: 30000 });
    assert.equal((await page.getByTestId('team-linked-name').textContent()).trim(), '甲公司尽调');
    assert.equal((await page.getByTestId('team-linked-owner').textContent()).trim(), '李律师');
    const shared = await boardProject(invoke, '甲公司尽调');
    teamProjectId = shared.teamProjectId;
    assert.equal(shared.ownerSeq, 1);
    assert.equal(shared.reviewMode, 'self');
    // Shared again under another name: the same project, its first name kept.
    const again = await invoke('team_share_diligence_project_v5', { projectId: ownCase, displayName: '另一个名字' });
    assert.equal(again.teamProjectId, teamProjectId);
    assert.equal(again.displayName, '甲公司尽调');

    // The teammate's project arrives with a round; the other case links to it.
    await until('the teammate\'s project is announced here', async () => {
      await invoke('team_sync_now_v5', {});
      return boardProject(invoke, '乙公司尽调');
    }, 90000);
    await openRoute(page, info, `/diligence/${otherCase}`);
    const offered = page.getByTestId('team-candidates').locator('li', { hasText: '乙公司尽调' });
    await offered.waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('team-candidates').locator('li', { hasText: '甲公司尽调' }).count(), 0,
      'a project linked here is not offered');
    await offered.getByTestId('team-link').click();
    await page.getByTestId('team-linked').waitFor({ timeout: 30000 });
    assert.equal((await page.getByTestId('team-linked-name').textContent()).trim(), '乙公司尽调');
    assert.equal((await page.getByTestId('team-note').textContent()).trim(), '已关联到团队项目「乙公司尽调」');
    assert.equal((await boardProject(invoke, '乙公司尽调')).localCaseId, otherCase);

    await page.getByTestId('team-unlink').click();
    await page.getByTestId('team-candidates').locator('li', { hasText: '乙公司尽调' }).waitFor({ timeout: 30000 });
    assert.equal((await page.getByTestId('team-note').textContent()).trim(), '已取消与「乙公司尽调」的关联');
    assert.equal((await boardProject(invoke, '乙公司尽调')).linked, false);
    assert.deepEqual(problems, []);
  });

  await check('团队项目: the owner edits the list and hands the project over; a stale page is refused', async (page, problems) => {
    assert.ok(teamProjectId, 'the project was shared');
    const card = (p) => p.locator(`[data-team-project="${teamProjectId}"]`);
    await openRoute(page, info, '/team-projects');
    await card(page).waitFor({ timeout: 30000 });
    assert.equal((await card(page).getByTestId('team-project-owner').textContent()).trim(), '李律师');
    assert.equal((await card(page).getByTestId('team-project-owner-seq').textContent()).trim(), '第 1 任');
    assert.equal((await card(page).getByTestId('team-project-rejected').textContent()).trim(), '被拒事件 0 条');

    await card(page).getByTestId('team-members-edit').click();
    const owner = card(page).locator(`[data-testid="team-member-check"][data-member="${leaderId}"]`);
    assert.ok(await owner.locator('input').isDisabled(), 'the owner stays on the list');
    await card(page).locator(`[data-testid="team-member-check"][data-member="${mateId}"]`).click();
    await card(page).getByTestId('team-members-save').click();
    await card(page).getByTestId('team-project-members').locator(`[data-member="${mateId}"]`).waitFor({ timeout: 30000 });
    assert.equal((await card(page).getByTestId('team-project-note').textContent()).trim(), '成员名单已保存');
    assert.deepEqual((await invoke('team_project_members_v5', { projectId: teamProjectId })).map((m) => [m.memberId, m.role]),
      [[leaderId, 'owner'], [mateId, 'member']]);

    // A second window opens the editor, then the first hands the project over.
    const stale = await page.context().newPage();
    await openRoute(stale, info, '/team-projects');
    await card(stale).getByTestId('team-members-edit').click();
    await card(stale).locator(`[data-testid="team-member-check"][data-member="${mateId}"]`).click();

    await card(page).getByTestId('team-hand-over-to').click();
    await page.locator('.el-select-dropdown__item:visible').filter({ hasText: '王律师' }).first().click();
    await card(page).getByTestId('team-hand-over-go').click();
    await page.waitForFunction(
      (id) => document.querySelector(`[data-team-project="${id}"] [data-testid="team-project-owner"]`)?.textContent?.trim() === '王律师',
      teamProjectId, { timeout: 30000 });
    assert.equal((await card(page).getByTestId('team-project-owner-seq').textContent()).trim(), '第 2 任');
    assert.equal((await card(page).getByTestId('team-project-note').textContent()).trim(), '已移交给王律师');
    assert.equal(await card(page).getByTestId('team-members-edit').count(), 0, 'only the owner edits the list');
    assert.equal(await card(page).getByTestId('team-hand-over').count(), 0);

    await card(stale).getByTestId('team-members-save').click();
    await card(stale).getByTestId('team-project-action-error').waitFor({ timeout: 30000 });
    assert.equal((await card(stale).getByTestId('team-project-action-error').textContent()).trim(), '只有项目负责人可以改成员名单');
    assert.equal(await card(stale).getByTestId('team-members-editor').count(), 1, 'the refused list stays open');
    await stale.close();

    // The teammate's computer learns of the hand-over with its next round.
    const there = await until('the teammate shows the new owner', async () => {
      await peer.invoke('team_sync_now_v5', {});
      const p = await boardProject(peer.invoke, '甲公司尽调');
      return p && p.ownerMemberId === mateId ? p : null;
    }, 90000);
    assert.equal(there.ownerSeq, 2);
    assert.equal(there.canEditMembers, true);
    assert.deepEqual(problems, []);
  });

  // The teammate, now the owner, takes this member off the list; its event
  // is altered on the teammate's disk after signing, so this computer
  // refuses it until the text is put back.
  const mateDb = join(peer.dataRoot, 'v5', 'quillmark.db');
  const mateSql = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', mateDb, sql], { encoding: 'utf8' }).trim();
  const removal = `team_project_id = '${teamProjectId}' AND event_type = 'project_member_removed'`;
  let signedSummary = '';
  await check('团队项目: an event this computer refused shows as the project\'s count', async (page, problems) => {
    assert.ok(teamProjectId, 'the project was shared');
    await peer.invoke('team_set_project_members_v5', { projectId: teamProjectId, members: [{ memberId: mateId, role: 'owner' }] });
    signedSummary = mateSql(`SELECT summary FROM premium_team_events WHERE ${removal}`);
    assert.ok(signedSummary, 'the teammate logged the removal');
    mateSql(`UPDATE premium_team_events SET summary = '改过的摘要' WHERE ${removal}`);
    await until('the altered event is refused here', async () => {
      await invoke('team_sync_now_v5', {});
      return (await boardProject(invoke, '甲公司尽调'))?.rejectedEventCount > 0;
    }, 90000);
    // Offered again with the next round, it is counted once.
    await invoke('team_sync_now_v5', {});
    const still = await boardProject(invoke, '甲公司尽调');
    assert.equal(still.rejectedEventCount, 1);
    await openRoute(page, info, '/team-projects');
    const count = page.locator(`[data-team-project="${teamProjectId}"]`).getByTestId('team-project-rejected');
    await count.waitFor({ timeout: 30000 });
    assert.equal((await count.textContent()).trim(), '被拒事件 1 条');
    assert.deepEqual(problems, []);
  });
  await check('团队项目: taken off the new owner\'s list, the project leaves this computer\'s page', async (page, problems) => {
    assert.ok(signedSummary, 'the removal was made');
    mateSql(`UPDATE premium_team_events SET summary = '${signedSummary.replaceAll("'", "''")}' WHERE ${removal}`);
    await until('the removal reaches this computer', async () => {
      await invoke('team_sync_now_v5', {});
      return !(await boardProject(invoke, '甲公司尽调'));
    }, 90000);
    await assert.rejects(invoke('team_project_members_v5', { projectId: teamProjectId }), /你不在这个项目的成员名单中/);
    await openRoute(page, info, '/team-projects');
    await page.getByTestId('team-projects').locator('[data-testid="team-project"]').first().waitFor({ timeout: 30000 });
    assert.equal(await page.locator(`[data-team-project="${teamProjectId}"]`).count(), 0);
    assert.deepEqual(problems, []);
  });
} finally {
  await peer.stop();
}
await finish();
