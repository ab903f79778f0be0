// 尽调 project page against the real program on a fresh home: 清单 (a
// priority set and the template's priorities filled in, a row recorded as
// provided, a missing row refused without its reason and kept in the form,
// the round moved through 发出 and 收回, a supplement round with a request
// of the lawyer's own, the first round closed) and 材料匹配 (a project
// without readable material refused with its sentence; a start on the user's
// own endpoint — the stand-in model behind our runtime, verified on the
// settings page — with its tally and warning, its progress to the end, and
// the proposals in 清单: one confirmed, one rejected).
//
//   node diligence_checklist_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder,
//   QM_AGENT_RUNTIME: our agent runtime)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const runtimeFile = process.env.QM_AGENT_RUNTIME;
if (!runtimeFile || !existsSync(runtimeFile)) {
  console.error(`diligence_checklist_pages_test: our agent runtime is not built (${runtimeFile ?? 'QM_AGENT_RUNTIME unset'}); build the agent_runtime target`);
  process.exit(1);
}
const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司资料');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '公司章程.txt'), '甲公司公司章程及历次修正案，附组织架构图、董监高名单及任命文件。');
writeFileSync(join(folder, '审计报告.txt'), '甲公司近三年审计报告、财务报表、科目余额表及主要往来明细。');
writeFileSync(join(folder, '租赁合同.txt'), '甲公司办公楼租赁合同及出租方不动产权证。');
const empty = join(work, '乙公司资料');
mkdirSync(empty, { recursive: true });

// The matcher's model: in each group run it proposes the articles of
// association for the governance request and the audit reports for the
// financial one, then ends the run.
const proposals = [
  { summary: '公司章程', request: '公司章程', confidence: 0.9, reason: '章程及修正案与三会资料请求一致' },
  { summary: '审计报告', request: '审计报告', confidence: 0.8, reason: '近三年审计报告对应财务资料请求' },
];
let proposed = 0;
const textOf = (m) => (typeof m?.content === 'string' ? m.content : (m?.content ?? []).map((p) => p.text ?? '').join(''));
function taskOf(text) {
  const at = text.indexOf('{"eligible_matches"');
  if (at < 0) return null;
  try {
    return JSON.parse(text.slice(at, text.lastIndexOf('}') + 1));
  } catch {
    return null;
  }
}
const model = await startFakeModelServer({
  key: 'sk-diligence-checklist',
  respond: (request) => {
    const messages = request.messages ?? [];
    const lastUser = messages.map((m) => m.role).lastIndexOf('user');
    const task = taskOf(textOf(messages[lastUser]));
    if (!task) return null;
    if (messages.slice(lastUser + 1).some((m) => m.role === 'tool')) return { content: '本组已判断完。' };
    const calls = [];
    for (const p of proposals) {
      const unit = task.eligible_matches.find((u) => u.summary.includes(p.summary) && u.requested_text.includes(p.request));
      if (!unit) continue;
      calls.push({
        id: `call-${++proposed}`, name: 'propose_diligence_match',
        arguments: JSON.stringify({ round_item_id: unit.round_item_id, source_view_id: unit.source_view_id, confidence: p.confidence, reason: p.reason }),
      });
    }
    return calls.length ? { toolCalls: calls } : { content: '本组没有可提出的材料。' };
  },
});

async function indexed(projectId) {
  await until('the index finished', async () => {
    const d = await invoke('get_diligence_project_v5', { projectId });
    return ['succeeded', 'partial', 'failed'].includes(d.processing.state);
  }, 180000);
}
const project = await invoke('create_diligence_project_v5', { input: { targetName: '甲公司', materialPath: folder, dealType: null, baseDate: null } });
const projectId = project.projectId;
const bare = await invoke('create_diligence_project_v5', { input: { targetName: '乙公司', materialPath: empty, dealType: null, baseDate: null } });
await indexed(projectId);
await indexed(bare.projectId);

const { check, finish } = await startBrowser();
const panel = (page) => page.getByTestId('checklist-panel');
const row = (page, title) => panel(page).locator(`[data-testid="checklist-row"][data-title="${title}"]`);
const noted = async (page, text) =>
  until(`the note ${text}`, async () => ((await panel(page).getByTestId('checklist-note').textContent({ timeout: 1000 }).catch(() => '')) ?? '').includes(text), 30000);
// Picks `label` in an Element Plus select.
async function pick(page, select, label) {
  await select.click();
  await page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: label }).first().click();
}

await check('清单: priorities, the template fill, a recorded row and one refused with its reason missing, kept in the form', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  await panel(page).getByTestId('checklist-row').first().waitFor({ timeout: 30000 });
  assert.equal(await panel(page).getByTestId('checklist-row').count(), 34);
  assert.equal((await panel(page).getByTestId('checklist-missing').textContent()).trim(), '尚缺：必需 26 · 建议 8 · 可选 0');
  assert.equal(await panel(page).getByTestId('checklist-round-state').getAttribute('data-state'), 'draft');

  // 资产评估报告 made optional: counted there while it is missing.
  await pick(page, row(page, '资产评估报告').getByTestId('row-priority'), '可选');
  await noted(page, '「资产评估报告」设为可选');
  assert.equal(await row(page, '资产评估报告').getAttribute('data-priority'), 'optional');
  assert.equal((await panel(page).getByTestId('checklist-missing').textContent()).trim(), '尚缺：必需 26 · 建议 7 · 可选 1');

  // The template's priorities fill every item still without one.
  await panel(page).getByTestId('checklist-template').click();
  await noted(page, '已按模板补上 33 项的优先级');
  assert.equal(await row(page, '资产评估报告').getAttribute('data-priority'), 'optional');

  // 不动产 provided, with the company's reply.
  await row(page, '不动产').getByTestId('row-edit').click();
  await row(page, '不动产').getByTestId('row-status-provided').click();
  await field(row(page, '不动产'), 'row-editor-response').fill('已提供租赁合同及权属证明');
  await row(page, '不动产').getByTestId('row-editor-save').click();
  await noted(page, '「不动产」已记为已提供');
  assert.equal(await row(page, '不动产').getAttribute('data-status'), 'provided');
  assert.equal((await row(page, '不动产').getByTestId('row-response').textContent()).trim(), '对方回复：已提供租赁合同及权属证明');

  // 动产 missing without a reason: refused, and what was typed stays.
  await row(page, '动产及其他财产权利').getByTestId('row-edit').click();
  await row(page, '动产及其他财产权利').getByTestId('row-status-missing').click();
  await field(row(page, '动产及其他财产权利'), 'row-editor-response').fill('暂无设备清单');
  await row(page, '动产及其他财产权利').getByTestId('row-editor-save').click();
  const refused = row(page, '动产及其他财产权利').getByTestId('row-editor-error');
  await refused.waitFor({ timeout: 30000 });
  assert.match(await refused.textContent(), /缺失或不适用须写明原因/);
  assert.equal(await field(row(page, '动产及其他财产权利'), 'row-editor-response').inputValue(), '暂无设备清单');
  await field(row(page, '动产及其他财产权利'), 'row-editor-note').fill('对方称设备清单整理中');
  await row(page, '动产及其他财产权利').getByTestId('row-editor-save').click();
  await noted(page, '「动产及其他财产权利」已记为缺失');
  assert.equal(await row(page, '动产及其他财产权利').getAttribute('data-status'), 'missing');
  assert.deepEqual(problems, []);
});

await check('材料匹配: a project without readable material is refused with its sentence', async (page, problems) => {
  await openRoute(page, info, `/diligence/${bare.projectId}`);
  const match = page.getByTestId('match-panel');
  await match.getByTestId('match-start').click();
  await match.getByTestId('match-error').waitFor({ timeout: 60000 });
  const text = (await match.getByTestId('match-error').textContent()).trim();
  // Without a model the start says so first; with one, the project has nothing to match.
  assert.match(text, /AI 匹配开不了|没有任何一份材料读出可用正文/);
  assert.deepEqual(problems, []);
});

await check('材料匹配: a start on the verified own endpoint shows its tally and warning, its progress, and the proposals are reviewed in 清单', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-diligence-checklist');
  // The empty project, now with a model: its own sentence.
  await openRoute(page, info, `/diligence/${bare.projectId}`);
  await page.getByTestId('match-panel').getByTestId('match-start').click();
  await until('the no-material sentence', async () =>
    /没有任何一份材料读出可用正文/.test((await page.getByTestId('match-error').textContent({ timeout: 1000 }).catch(() => '')) ?? ''), 60000);

  await openRoute(page, info, `/diligence/${projectId}`);
  const match = page.getByTestId('match-panel');
  await match.getByTestId('match-start').waitFor({ timeout: 30000 });
  await match.getByTestId('match-start').click();
  await match.getByTestId('match-started').waitFor({ timeout: 60000 });
  const tally = await match.getByTestId('match-tally').allTextContents();
  assert.match(tally[0], /^已冻结 \d+ 组待判断的条目与材料$/);
  assert.match(tally[1], /^已确认 0 项，有候选 \d+ 项，仅弱相关 \d+ 项，无可比材料 \d+ 项$/);
  assert.equal((await match.getByTestId('match-warning').textContent()).trim(), '3 份材料尚未完成索引卡，候选可能不全');
  // The progress, to the end of the run.
  await match.getByTestId('match-progress').waitFor({ timeout: 30000 });
  await until('the match settled', async () => ['succeeded', 'partial'].includes(await match.getByTestId('match-progress').getAttribute('data-state')), 240000);
  assert.match(await match.getByTestId('match-progress-line').textContent(), /^(?:已完成|部分完成)：已判断 (\d+) \/ \1 组，候选 2 条/);

  // The two proposals in 清单, each under its request.
  const governance = row(page, '组织机构与三会');
  const finance = row(page, '近三年财务资料');
  await until('the proposals shown', async () =>
    (await governance.getByTestId('row-match').count()) === 1 && (await finance.getByTestId('row-match').count()) === 1, 60000);
  assert.equal((await governance.getByTestId('match-material').textContent()).trim(), '公司章程.txt');
  assert.equal((await governance.getByTestId('match-reason').textContent()).trim(), '章程及修正案与三会资料请求一致');
  await governance.getByTestId('match-confirm').click();
  await noted(page, '已确认「组织机构与三会」的匹配');
  assert.equal(await governance.getByTestId('row-match').getAttribute('data-disposition'), 'confirmed');
  assert.equal(await governance.getAttribute('data-missing'), 'false');
  await finance.getByTestId('match-reject').click();
  await noted(page, '已拒绝「近三年财务资料」的匹配');
  assert.equal(await finance.getByTestId('row-match').getAttribute('data-disposition'), 'rejected');
  assert.equal(await finance.getAttribute('data-missing'), 'true');
  assert.equal(await finance.getByTestId('match-confirm').count(), 0);
  assert.deepEqual(problems, []);
});

await check('清单: the round sent and received, a supplement with a request of the lawyer’s own, the first round closed', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  await panel(page).getByTestId('checklist-transition').waitFor({ timeout: 30000 });
  // Not before it came back.
  assert.equal(await panel(page).getByTestId('checklist-supplement').count(), 0);
  await panel(page).getByTestId('checklist-transition').click();
  await noted(page, '本轮已标记为已发出');
  assert.equal(await panel(page).getByTestId('checklist-round-state').getAttribute('data-state'), 'sent');
  await panel(page).getByTestId('checklist-transition').click();
  await noted(page, '本轮已标记为已收回');
  assert.equal(await panel(page).getByTestId('checklist-round-state').getAttribute('data-state'), 'received');

  // A supplement: a half-filled request is refused and kept, then sent whole.
  await panel(page).getByTestId('checklist-supplement').click();
  const dialog = page.getByTestId('supplement-dialog');
  await field(dialog, 'supplement-group').fill('十二、其他');
  await field(dialog, 'supplement-title').fill('社保缴纳记录');
  await dialog.getByTestId('supplement-send').click();
  await dialog.getByTestId('supplement-error').waitFor({ timeout: 30000 });
  assert.match(await dialog.getByTestId('supplement-error').textContent(), /每条须填写分组、标题和要求/);
  assert.equal(await field(dialog, 'supplement-title').inputValue(), '社保缴纳记录');
  await field(dialog, 'supplement-request').fill('近两年员工社保缴纳记录');
  await dialog.getByTestId('supplement-send').click();
  await noted(page, '已生成第 2 轮 · 补充 · 草稿');
  assert.equal(await panel(page).getByTestId('checklist-round-state').getAttribute('data-state'), 'draft');
  // Carried: the open requests, not 不动产 (provided) nor 组织机构与三会 (confirmed); and the new one.
  assert.equal(await row(page, '不动产').count(), 0);
  assert.equal(await row(page, '组织机构与三会').count(), 0);
  assert.equal(await row(page, '动产及其他财产权利').count(), 1);
  assert.equal(await row(page, '社保缴纳记录').count(), 1);
  assert.equal(await row(page, '社保缴纳记录').locator('.request').textContent(), '近两年员工社保缴纳记录');

  // Back to the first round: closed.
  await pick(page, panel(page).getByTestId('checklist-round'), '第 1 轮');
  await until('the first round shown', async () => (await panel(page).getByTestId('checklist-round-state').getAttribute('data-state')) === 'received', 30000);
  assert.equal(await panel(page).getByTestId('checklist-supplement').count(), 0);
  await panel(page).getByTestId('checklist-transition').click();
  await noted(page, '本轮已关闭');
  assert.equal(await panel(page).getByTestId('checklist-round-state').getAttribute('data-state'), 'closed');
  assert.equal(await panel(page).getByTestId('checklist-transition').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
model.close?.();
