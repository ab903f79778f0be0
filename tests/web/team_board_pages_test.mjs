// 团队看板 and 团队任务 against the real program on a fresh home, on a LAN of
// its own (tests/lan/run-in-lan.sh), with two more copies of the program
// (QM_PROGRAM) on data homes of their own as the teammates 王律师 and 赵律师.
// The program under the page creates the team (李律师, the leader), shares
// a case as a team project and puts both teammates on its list. On 团队任务 the owner creates a task for
// 王律师 (a bad due date is refused and kept in the form), one for himself
// that is overdue and one for nobody; 王律师 submits the first and claims the
// third on his own page; after a round the owner sees both, completes the
// first, and a page opened before the round is refused the claim; 赵律师's
// claim is refused too. Then a due date is refused and changed, a task is
// deleted, and 团队看板 shows the owner, the two members and the counts.
//
//   node team_board_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, startProgramCopy, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);

async function startMate(name) {
  const home = join(process.env.QM_WORK, name);
  mkdirSync(home, { recursive: true });
  const copy = await startProgramCopy(home);
  return { ...copy, invoke: invoker(copy.info) };
}

const tasksOf = (call, projectId) => call('team_list_project_tasks_v5', { projectId });
const taskNamed = async (call, projectId, title) => (await tasksOf(call, projectId)).find((t) => t.title === title) ?? null;
const card = (page, taskId) => page.locator(`[data-testid="team-task"][data-task="${taskId}"]`);
const text = async (locator) => (await locator.textContent()).trim();

async function pick(page, select, label) {
  await select.click();
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: label }).first().click();
}

const m1 = await startMate('wang');
const m2 = await startMate('zhao');
let projectId = '';
let leaderId = '';
let wangId = '';
let zhaoId = '';
const ids = {};
const { check, finish } = await startBrowser();

try {
  await check('团队任务 before there is a team', async (page, problems) => {
    await openRoute(page, info, '/team-tasks');
    await page.getByTestId('team-tasks-none').waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('team-task-board').count(), 0);
    assert.deepEqual(problems, []);
  });

  leaderId = (await invoke('team_create_v5', { teamName: '尽调团队', displayName: '李律师', color: '#2563EB' })).localMemberId;
  for (const [mate, name, color] of [[m1, '王律师', '#16A34A'], [m2, '赵律师', '#DC2626']]) {
    const { ticket } = await invoke('team_issue_join_ticket_v5', {});
    const joined = await mate.invoke('team_join_v5', { ticketOrSecret: ticket, displayName: name, color });
    if (mate === m1) wangId = joined.localMemberId;
    else zhaoId = joined.localMemberId;
  }
  await until('the leader lists both teammates', async () => {
    const members = (await invoke('team_status_v5', {})).members.map((m) => m.memberId);
    return members.includes(wangId) && members.includes(zhaoId);
  }, 90000);
  const folder = join(process.env.QM_WORK, '甲公司-数据室');
  mkdirSync(folder, { recursive: true });
  const caseId = (await invoke('create_diligence_project_v5', { input: { targetName: '甲公司', materialPath: folder } })).projectId;
  projectId = (await invoke('team_share_diligence_project_v5', { projectId: caseId, displayName: '甲公司尽调' })).teamProjectId;
  // A shared project starts with its owner alone on the list.
  await invoke('team_set_project_members_v5', {
    projectId,
    members: [{ memberId: leaderId, role: 'owner' }, { memberId: wangId, role: 'member' }, { memberId: zhaoId, role: 'member' }],
  });
  for (const mate of [m1, m2]) {
    await until('the teammate holds the project', async () => {
      await mate.invoke('team_sync_now_v5', {});
      return (await mate.invoke('team_board_overview_v5', {})).projects.some((p) => p.teamProjectId === projectId);
    }, 90000);
  }

  await check('团队任务: the owner creates tasks; a bad due date is refused and kept in the form', async (page, problems) => {
    assert.ok(projectId, 'the project was shared');
    await openRoute(page, info, `/team-tasks?project=${projectId}`);
    await page.getByTestId('team-task-create').waitFor({ timeout: 30000 });
    await page.getByTestId('team-my-tasks-empty').waitFor();

    await field(page, 'team-task-title-input').fill('调取工商档案');
    await pick(page, page.getByTestId('team-task-assignee-input'), '王律师');
    await field(page, 'team-task-due-input').fill('2024-2-3');
    await page.getByTestId('team-task-create-go').click();
    await page.getByTestId('team-task-create-error').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-task-create-error')), '任务期限必须是 YYYY-MM-DD');
    assert.equal(await field(page, 'team-task-title-input').inputValue(), '调取工商档案', 'the form keeps the title');
    assert.equal(await field(page, 'team-task-due-input').inputValue(), '2024-2-3', 'the form keeps the date');
    assert.deepEqual(await tasksOf(invoke, projectId), [], 'nothing was created');

    await field(page, 'team-task-due-input').fill('2099-05-01');
    await page.getByTestId('team-task-create-go').click();
    await page.getByTestId('team-task-note').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-task-note')), '已新建任务「调取工商档案」');
    assert.equal(await field(page, 'team-task-title-input').inputValue(), '', 'the form starts again');
    ids.archive = (await taskNamed(invoke, projectId, '调取工商档案')).taskId;
    const first = card(page, ids.archive);
    await first.waitFor({ timeout: 30000 });
    assert.equal(await first.getAttribute('data-state'), 'todo');
    assert.equal(await text(first.getByTestId('team-task-assignee')), '王律师');
    assert.equal(await text(first.getByTestId('team-task-due')), '期限 2099-05-01');
    assert.equal(await first.getByTestId('team-task-overdue').count(), 0);

    // One for the owner himself, long past its date, and one for nobody.
    await field(page, 'team-task-title-input').fill('核对股东名册');
    await pick(page, page.getByTestId('team-task-assignee-input'), '李律师');
    await field(page, 'team-task-due-input').fill('2020-01-01');
    await page.getByTestId('team-task-create-go').click();
    await page.getByTestId('team-my-task').first().waitFor({ timeout: 30000 });
    await field(page, 'team-task-title-input').fill('整理访谈提纲');
    await pick(page, page.getByTestId('team-task-node-input'), '访谈');
    await page.getByTestId('team-task-create-go').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="team-task"]').length === 3, null, { timeout: 30000 });
    ids.register = (await taskNamed(invoke, projectId, '核对股东名册')).taskId;
    ids.outline = (await taskNamed(invoke, projectId, '整理访谈提纲')).taskId;
    assert.equal(await card(page, ids.register).getByTestId('team-task-overdue').count(), 1);
    assert.equal(await text(card(page, ids.outline).getByTestId('team-task-unassigned')), '未分配');
    assert.equal(await card(page, ids.outline).getByTestId('team-task-claim').count(), 1);
    // My open tasks: only the owner's own, overdue.
    const mine = page.getByTestId('team-my-task');
    assert.equal(await mine.count(), 1);
    assert.equal(await text(mine.getByTestId('team-my-task-title')), '核对股东名册');
    assert.equal(await mine.getByTestId('team-my-task-overdue').count(), 1);
    assert.deepEqual(problems, []);
  });

  await check('团队任务: 王律师 submits and claims on his page; after a round the owner sees it, completes, and a stale claim is refused', async (page, problems) => {
    assert.ok(ids.archive && ids.outline, 'the tasks were created');
    // The owner's second window, opened before the round.
    const stale = await page.context().newPage();
    await openRoute(stale, info, `/team-tasks?project=${projectId}`);
    await card(stale, ids.outline).getByTestId('team-task-claim').waitFor({ timeout: 30000 });

    await until('王律师 holds the tasks', async () => {
      await m1.invoke('team_sync_now_v5', {});
      return (await tasksOf(m1.invoke, projectId)).length === 3;
    }, 90000);
    await openRoute(page, m1.info, `/team-tasks?project=${projectId}`);
    await page.getByTestId('team-my-task').first().waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-my-task').getByTestId('team-my-task-title')), '调取工商档案');
    assert.equal(await page.getByTestId('team-task-create').count(), 0, 'only the owner creates tasks');
    assert.equal(await card(page, ids.register).getByTestId('team-task-move').count(), 0, 'not his task to move');
    await card(page, ids.archive).locator('[data-testid="team-task-move"][data-to="submitted"]').click();
    await page.locator(`[data-testid="team-task"][data-task="${ids.archive}"][data-state="submitted"]`).waitFor({ timeout: 30000 });
    await card(page, ids.outline).getByTestId('team-task-claim').click();
    await page.locator(`[data-testid="team-task"][data-task="${ids.outline}"][data-state="doing"]`).waitFor({ timeout: 30000 });
    assert.equal(await text(card(page, ids.outline).getByTestId('team-task-assignee')), '王律师');

    // The owner's page shows both once a round has brought them.
    await openRoute(page, info, `/team-tasks?project=${projectId}`);
    await card(page, ids.archive).waitFor({ timeout: 30000 });
    await until('the owner\'s page shows the submitted task', async () => {
      await page.getByTestId('team-tasks-sync').click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="team-tasks-sync"]')?.classList.contains('is-loading'));
      return (await card(page, ids.archive).getAttribute('data-state')) === 'submitted'
        && (await card(page, ids.outline).getAttribute('data-state')) === 'doing';
    }, 90000);
    assert.equal(await page.getByTestId('team-tasks-sync-error').count(), 0);
    assert.equal(await text(card(page, ids.outline).getByTestId('team-task-assignee')), '王律师');
    await card(page, ids.archive).locator('[data-testid="team-task-move"][data-to="done"]').click();
    await page.locator(`[data-testid="team-task"][data-task="${ids.archive}"][data-state="done"]`).waitFor({ timeout: 30000 });

    // The window opened before the round still offers the claim: refused.
    await card(stale, ids.outline).getByTestId('team-task-claim').click();
    await card(stale, ids.outline).getByTestId('team-task-error').waitFor({ timeout: 30000 });
    assert.equal(await text(card(stale, ids.outline).getByTestId('team-task-error')), '已被王律师认领');
    await card(stale, ids.outline).getByTestId('team-task-assignee').waitFor({ timeout: 30000 });
    assert.equal(await card(stale, ids.outline).getByTestId('team-task-claim').count(), 0, 'the page shows the claim that holds');
    await stale.close();

    // 赵律师 is refused the same once his copy holds the claim.
    await until('赵律师 holds the claim', async () => {
      await m2.invoke('team_sync_now_v5', {});
      return (await taskNamed(m2.invoke, projectId, '整理访谈提纲'))?.assigneeMemberId === wangId;
    }, 90000);
    await assert.rejects(m2.invoke('team_claim_task_v5', { projectId, taskId: ids.outline }), /已被王律师认领/);
    assert.deepEqual(problems, []);
  });

  await check('团队任务: a due date is refused and kept, then changed; a task is deleted', async (page, problems) => {
    assert.ok(ids.register && ids.outline, 'the tasks were created');
    await openRoute(page, info, `/team-tasks?project=${projectId}`);
    const own = card(page, ids.register);
    await own.getByTestId('team-task-due-edit').click();
    await field(own, 'team-task-due-draft').fill('2024-02-30');
    await own.getByTestId('team-task-due-save').click();
    await own.getByTestId('team-task-error').waitFor({ timeout: 30000 });
    assert.equal(await text(own.getByTestId('team-task-error')), '任务期限必须是 YYYY-MM-DD');
    assert.equal(await field(own, 'team-task-due-draft').inputValue(), '2024-02-30', 'the draft is kept');
    await field(own, 'team-task-due-draft').fill('2020-01-02');
    await own.getByTestId('team-task-due-save').click();
    await page.waitForFunction(
      (id) => document.querySelector(`[data-task="${id}"] [data-testid="team-task-due"]`)?.textContent?.trim() === '期限 2020-01-02',
      ids.register, { timeout: 30000 });
    assert.equal(await own.getByTestId('team-task-error').count(), 0);
    assert.equal(await own.getByTestId('team-task-due-draft').count(), 0);
    assert.equal(await own.getByTestId('team-task-overdue').count(), 1, 'still past its date');

    await card(page, ids.outline).getByTestId('team-task-delete').click();
    await page.locator('.el-message-box').getByRole('button', { name: '删除' }).click();
    await card(page, ids.outline).waitFor({ state: 'detached', timeout: 30000 });
    assert.equal(await taskNamed(invoke, projectId, '整理访谈提纲'), null);
    await assert.rejects(invoke('team_delete_task_v5', { projectId, taskId: ids.outline }), /这个任务已删除/);
    assert.deepEqual(problems, []);
  });

  await check('团队看板: the owner, two members, the mode and the task counts', async (page, problems) => {
    assert.ok(projectId, 'the project was shared');
    await openRoute(page, info, '/team-projects');
    const board = page.locator(`[data-team-project="${projectId}"]`);
    await board.waitFor({ timeout: 30000 });
    assert.equal(await text(board.getByTestId('team-project-owner')), '李律师');
    const members = board.getByTestId('team-project-members').locator('li');
    assert.deepEqual((await members.evaluateAll((li) => li.map((e) => e.dataset.member))).sort(), [leaderId, wangId, zhaoId].sort());
    const role = async (id) => text(board.getByTestId('team-project-members').locator(`li[data-member="${id}"]`));
    assert.equal(await role(leaderId), '李律师负责人');
    assert.equal(await role(wangId), '王律师成员');
    assert.equal(await role(zhaoId), '赵律师成员');
    assert.match(await text(board), /复核方式：各自采用，无需复核/);
    // 调取工商档案 done and 核对股东名册 overdue and the owner's; the deleted one not counted.
    assert.equal(await text(board.getByTestId('team-project-tasks')), '任务 2 项');
    assert.equal(await text(board.getByTestId('team-project-overdue')), '逾期 1 项');
    assert.equal(await text(board.getByTestId('team-project-my-open')), '我的待办 1 项');
    assert.equal(await text(board.getByTestId('team-project-node')), '当前节点：—');
    assert.doesNotMatch(await text(board.getByTestId('team-project-last-output')), /暂无/);
    await board.getByTestId('team-project-open-tasks').click();
    await page.waitForFunction((id) => location.hash === `#/team-tasks?project=${id}`, projectId, { timeout: 30000 });
    await card(page, ids.register).waitFor({ timeout: 30000 });

    // 王律师's board after a round: the same counts, none of them his to do.
    const there = await until('王律师\'s board counts the tasks', async () => {
      await m1.invoke('team_sync_now_v5', {});
      const p = (await m1.invoke('team_board_overview_v5', {})).projects.find((x) => x.teamProjectId === projectId);
      return p && p.taskCount === 2 ? p : null;
    }, 90000);
    assert.equal(there.ownerMemberId, leaderId);
    assert.equal(there.overdueCount, 1);
    assert.equal(there.myOpenCount, 0);
    assert.deepEqual(problems, []);
  });
} finally {
  await m1.stop();
  await m2.stop();
}
await finish();
