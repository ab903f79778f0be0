// 尽调 project page against the real program on a fresh home: 访谈 (a
// supplement round's questions added, a repeat refused with what was typed
// kept, one answered, the outline drawn once the round came back — a
// request answered 无 left out — and drawn again with nothing new) and
// 工作计划 (the six stages offered, an impossible delivery date refused and
// kept, the plan created, a stage's due date moved, another's refused and
// kept in the form, an item added and ticked, and the stages' activity:
// the rounds sent and the interview questions, at UTC+08:00, following the
// edits of 访谈 without a reload).
//
//   node diligence_plan_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '丙公司资料');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '营业执照.txt'), '丙公司营业执照，统一社会信用代码 91310000000000001X。');

const project = await invoke('create_diligence_project_v5', { input: { targetName: '丙公司', materialPath: folder, dealType: null, baseDate: null } });
const projectId = project.projectId;
await until('the index finished', async () => {
  const d = await invoke('get_diligence_project_v5', { projectId });
  return ['succeeded', 'partial', 'failed'].includes(d.processing.state);
}, 180000);

// The first round sent and back, then a supplement with two questions of
// the lawyer's own; the one on guarantees answered 无.
const step = async (round, transition) =>
  invoke('transition_diligence_round_v5', { input: { projectId, roundId: round.roundId, transition, expectedRevision: round.revision } });
let first = (await invoke('get_diligence_checklist_v5', { projectId })).round;
first = await step(first, 'sent');
first = await step(first, 'received');
const litigation = '是否存在未决诉讼或仲裁？请说明';
const guarantees = '是否存在对外担保？';
const second = await invoke('create_diligence_supplement_round_v5', {
  input: {
    projectId, sourceRoundId: first.roundId, expectedSourceRevision: first.revision,
    customItems: [
      { groupName: '十二、其他', title: '未决诉讼', requestedText: litigation },
      { groupName: '十二、其他', title: '对外担保', requestedText: guarantees },
    ],
  },
});
assert.equal(second.round.kind, 'supplement');
const guaranteeRow = second.groups.flatMap((g) => g.items).find((r) => r.title === '对外担保');
await invoke('update_diligence_round_item_v5', {
  input: { projectId, roundItemId: guaranteeRow.roundItemId, status: 'not_applicable', note: '对方称没有', responseText: '无', expectedRevision: guaranteeRow.revision },
});

// The date `days` from today at UTC+08:00, and a time as the page shows it there.
const pad = (n) => String(n).padStart(2, '0');
const chinaDay = (days) => new Date(Date.now() + 8 * 3600000 + days * 86400000).toISOString().slice(0, 10);
const chinaTime = (text) => {
  const at = new Date(new Date(text).getTime() + 8 * 3600000);
  return `${at.getUTCFullYear()}-${pad(at.getUTCMonth() + 1)}-${pad(at.getUTCDate())} ${pad(at.getUTCHours())}:${pad(at.getUTCMinutes())}`;
};

const { check, finish } = await startBrowser();
const interviews = (page) => page.getByTestId('interview-panel');
const question = (page, text) => interviews(page).locator('[data-testid="interview-item"]').filter({ has: page.locator(`[data-testid="interview-question"]:text-is("${text}")`) });
const plan = (page) => page.getByTestId('plan-panel');
const node = (page, key) => plan(page).locator(`[data-testid="plan-node"][data-key="${key}"]`);
const textOf = async (locator) => ((await locator.textContent({ timeout: 1000 }).catch(() => '')) ?? '').trim();
const noted = (page, scope, id, text) => until(`the note ${text}`, async () => (await textOf(scope(page).getByTestId(id))).includes(text), 30000);

await check('访谈: questions added, a repeat refused and kept, one answered, the outline drawn once the round came back', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  await interviews(page).getByTestId('interview-round-state').waitFor({ timeout: 30000 });
  assert.equal(await interviews(page).getByTestId('interview-round-state').getAttribute('data-state'), 'draft');
  assert.equal(await interviews(page).getByTestId('interview-outline').isDisabled(), true);
  assert.equal(await interviews(page).getByTestId('interview-item').count(), 0);

  await field(interviews(page), 'interview-new-question').fill('公司是否存在未披露的关联交易？');
  await field(interviews(page), 'interview-new-owner').fill('张律师');
  await interviews(page).getByTestId('interview-new-add').click();
  await noted(page, interviews, 'interview-note', '已加入访谈问题「公司是否存在未披露的关联交易？」');
  assert.equal(await textOf(question(page, '公司是否存在未披露的关联交易？').getByTestId('interview-owner')), '负责人：张律师');
  assert.equal(await field(interviews(page), 'interview-new-question').inputValue(), '');

  // The same question without its mark: refused, and the form keeps it.
  await field(interviews(page), 'interview-new-question').fill('公司是否存在未披露的关联交易');
  await interviews(page).getByTestId('interview-new-add').click();
  await interviews(page).getByTestId('interview-new-error').waitFor({ timeout: 30000 });
  assert.match(await textOf(interviews(page).getByTestId('interview-new-error')), /这一轮已有同样的访谈问题/);
  assert.equal(await field(interviews(page), 'interview-new-question').inputValue(), '公司是否存在未披露的关联交易');
  assert.equal(await interviews(page).getByTestId('interview-item').count(), 1);

  // Answered without an answer: refused and kept; then with one.
  const asked = question(page, '公司是否存在未披露的关联交易？');
  await asked.getByTestId('interview-edit').click();
  await asked.getByTestId('interview-status-answered').click();
  await asked.getByTestId('interview-editor-save').click();
  await asked.getByTestId('interview-editor-error').waitFor({ timeout: 30000 });
  assert.match(await textOf(asked.getByTestId('interview-editor-error')), /须写上回答/);
  await field(asked, 'interview-editor-answer').fill('有两笔，均已披露');
  await asked.getByTestId('interview-editor-save').click();
  await noted(page, interviews, 'interview-note', '访谈问题已保存');
  assert.equal(await asked.getAttribute('data-status'), 'answered');
  assert.equal(await textOf(asked.getByTestId('interview-answer')), '回答：有两笔，均已披露');

  // The supplement sent and back in 清单: the outline can be drawn.
  const checklist = page.getByTestId('checklist-panel');
  for (const [label, state] of [['本轮已标记为已发出', 'sent'], ['本轮已标记为已收回', 'received']]) {
    await checklist.getByTestId('checklist-transition').click();
    await until(`the round ${state}`, async () => (await textOf(checklist.getByTestId('checklist-note'))).includes(label), 30000);
  }
  await until('the round received in 访谈', async () => (await interviews(page).getByTestId('interview-round-state').getAttribute('data-state')) === 'received', 30000);
  await interviews(page).getByTestId('interview-outline').click();
  await noted(page, interviews, 'interview-note', '提纲已生成：新增');
  assert.equal(await question(page, litigation).count(), 1);
  assert.match(await textOf(question(page, litigation).getByTestId('interview-origin')), /^来自 1 条清单请求$/);
  assert.equal(await question(page, guarantees).count(), 0);
  const drawn = await interviews(page).getByTestId('interview-item').count();
  // Again: nothing new.
  await interviews(page).getByTestId('interview-outline').click();
  await noted(page, interviews, 'interview-note', '提纲已生成：没有新的访谈问题');
  assert.equal(await interviews(page).getByTestId('interview-item').count(), drawn);
  assert.deepEqual(problems, []);
});

await check('工作计划: created with its delivery date, a due date moved and one refused and kept, an item ticked, the feed of the edits', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  await plan(page).getByTestId('plan-init').waitFor({ timeout: 30000 });
  assert.deepEqual(await plan(page).getByTestId('plan-suggested').allTextContents(), ['开案', '发首轮清单', '收料与核对', '访谈', '事实稿', '交稿']);

  await field(plan(page), 'plan-init-date').fill('2026-02-30');
  await plan(page).getByTestId('plan-init-create').click();
  await plan(page).getByTestId('plan-init-error').waitFor({ timeout: 30000 });
  assert.match(await textOf(plan(page).getByTestId('plan-init-error')), /交稿日有误/);
  assert.equal(await field(plan(page), 'plan-init-date').inputValue(), '2026-02-30');
  const deliver = chinaDay(30);
  await field(plan(page), 'plan-init-date').fill(` ${deliver} `);
  await plan(page).getByTestId('plan-init-create').click();
  await noted(page, plan, 'plan-note', '工作计划已创建');
  assert.equal(await plan(page).getByTestId('plan-node').count(), 6);
  assert.equal(await textOf(plan(page).getByTestId('plan-deliver')), `交稿日 ${deliver} · 还有 30 天`);
  assert.equal(await textOf(plan(page).getByTestId('plan-current')), '当前阶段：开案');
  assert.equal(await textOf(node(page, 'deliver').getByTestId('plan-node-due')), `截止 ${deliver}`);

  // 访谈 due in ten days.
  const due = chinaDay(10);
  await node(page, 'interview').getByTestId('plan-node-edit').click();
  await field(node(page, 'interview'), 'plan-node-editor-due').fill(due);
  await node(page, 'interview').getByTestId('plan-node-editor-save').click();
  await noted(page, plan, 'plan-note', `「访谈」截止日改为 ${due}`);
  assert.equal(await textOf(node(page, 'interview').getByTestId('plan-node-due')), `截止 ${due}`);
  assert.equal(await node(page, 'interview').getByTestId('plan-node-editor').count(), 0);

  // 收料与核对 on a day that does not exist: refused, the form keeps it, nothing changed.
  await node(page, 'collect_review').getByTestId('plan-node-edit').click();
  await field(node(page, 'collect_review'), 'plan-node-editor-due').fill('2027-02-29');
  await node(page, 'collect_review').getByTestId('plan-node-editor-save').click();
  await node(page, 'collect_review').getByTestId('plan-node-editor-error').waitFor({ timeout: 30000 });
  assert.match(await textOf(node(page, 'collect_review').getByTestId('plan-node-editor-error')), /截止日须按 2026-03-01 的格式/);
  assert.equal(await field(node(page, 'collect_review'), 'plan-node-editor-due').inputValue(), '2027-02-29');
  assert.equal(await textOf(node(page, 'collect_review').getByTestId('plan-node-due')), '未定截止日');
  await node(page, 'collect_review').getByTestId('plan-node-editor-cancel').click();

  // An item added and ticked.
  await field(node(page, 'collect_review'), 'plan-item-new').fill('审阅 公司章程');
  await node(page, 'collect_review').getByTestId('plan-item-add').click();
  await noted(page, plan, 'plan-note', '已在「收料与核对」下加入事项「审阅 公司章程」');
  const item = node(page, 'collect_review').locator('[data-testid="plan-item"][data-title="审阅 公司章程"]');
  assert.equal(await item.getAttribute('data-done'), 'false');
  await item.getByTestId('plan-item-done').click();
  await noted(page, plan, 'plan-note', '已勾选「审阅 公司章程」');
  assert.equal(await item.getAttribute('data-done'), 'true');

  // The feed: both rounds sent, and the interview questions, new this week, at UTC+08:00.
  const stored = await invoke('get_diligence_plan_v5', { projectId });
  const sent = stored.nodes.find((n) => n.nodeKey === 'send_checklist').activity;
  assert.deepEqual(sent.recent.map((a) => a.title).sort(), ['已发送第1轮清单', '已发送第2轮清单']);
  const sentEntries = node(page, 'send_checklist').getByTestId('plan-activity-entry');
  assert.deepEqual((await sentEntries.getByTestId('plan-activity-title').allTextContents()), sent.recent.map((a) => a.title));
  assert.equal(await textOf(sentEntries.first().locator('.muted')), chinaTime(sent.recent[0].occurredAt));
  assert.equal(await sentEntries.first().getAttribute('data-new'), 'true');
  // Everything happened just now: all of it new this week, the 20 newest listed.
  const heard = stored.nodes.find((n) => n.nodeKey === 'interview').activity;
  const feedLine = (total) => (total > 20 ? `共 ${total} 条动态，最近 20 条中本周 20 条` : `共 ${total} 条动态，本周 ${total} 条`);
  assert.equal(await textOf(node(page, 'interview').getByTestId('plan-activity-count')), feedLine(heard.total));
  assert.deepEqual(await node(page, 'interview').getByTestId('plan-activity-title').allTextContents(), heard.recent.map((a) => a.title));

  // A question added in 访谈 shows in the plan's feed at once.
  await field(interviews(page), 'interview-new-question').fill('实际控制人近三年是否发生变更？');
  await interviews(page).getByTestId('interview-new-add').click();
  await until('the question at the top of the feed', async () =>
    (await node(page, 'interview').getByTestId('plan-activity-title').first().textContent({ timeout: 1000 }).catch(() => '')) === '实际控制人近三年是否发生变更？', 30000);
  assert.equal(await textOf(node(page, 'interview').getByTestId('plan-activity-count')), feedLine(heard.total + 1));
  assert.equal(await node(page, 'open').getByTestId('plan-activity').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
