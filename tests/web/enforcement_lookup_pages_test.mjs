// 执行信息核查 against the real program, our runtime and Debian's Chromium,
// with the enforcement site stand-in (QM_FAKE_ENFORCEMENT_SITE) on 127.0.0.1
// and the stand-in model calling the lookup tool. In an enforcement case the
// lookup waits on its second page for the lawyer's verification: 执行 → 线索
// shows the people × pages table, the step under way and the countdown; the
// lawyer cancels it there, the unreached pages read as cancelled and the
// conversation's card shows the receipt with the masked credential. In a
// writing-materials workspace the card shows the pages and the saved
// result document. The full credential is never on a page.
//
//   node enforcement_lookup_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { addVerifiedProvider, field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeEnforcementSite } from './fake_enforcement_site_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_EXECUTION_WORKSPACE;
if (!seedProgram) {
  console.error('enforcement_lookup_pages_test: QM_SEED_EXECUTION_WORKSPACE names no fixture program');
  process.exit(2);
}

const ID = '11010519491231002X';
const MASKED = '110105********002X';
const site = await startFakeEnforcementSite();
site.use(info.dataRoot);

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const lastUser = (messages) => textOf([...messages].reverse().find((m) => m.role === 'user')?.content);
const receipts = [];
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-enforcement',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('enforcement_person_lookup')) return null;
    const messages = request.messages ?? [];
    const results = messages.filter((m) => m.role === 'tool');
    if (!lastUser(messages).includes('执行信息')) return null;
    if (results.length === 0)
      return { toolCalls: [{ id: 'call-lookup', name: 'enforcement_person_lookup', arguments: JSON.stringify({ action: 'lookup', people: [{ name: '张三', subjectKind: 'natural_person', idCard: ID }] }) }] };
    receipts.push(textOf(results[results.length - 1].content));
    return { content: '执行信息核查已结束，结果见回执。' };
  },
});

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();
// The page (or its part) holds the credential nowhere, not even in an
// attribute. The person report, a document of the lawyer's own, does hold
// it, so a conversation is checked by its column.
async function noFullCredential(scope, where) {
  const html = 'content' in scope ? await scope.content() : await scope.evaluate((e) => e.outerHTML);
  const at = html.indexOf(ID);
  assert.ok(at < 0, `${where} shows the full credential: …${html.slice(Math.max(0, at - 300), at + 60)}`);
}
let caseId = '';

await check('an enforcement case, asked in its conversation to check 张三: 线索 follows the lookup, the lawyer cancels it while the site waits for verification, and the card shows the receipt', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-enforcement');
  const folder = join(work, '张甲申请执行张三');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '执行申请书.txt'), '申请执行人张甲，被执行人张三，请求执行判决确定的借款本金一百元。');
  caseId = await importThroughPage(page, info, folder, 'enforcement');
  assert.ok(caseId, 'the import named its case');
  execFileSync(seedProgram, [info.dataRoot, caseId, 'baseline', '张甲', '张三'], { encoding: 'utf8' });

  // 失信 answers at once; 限高 shows the verification overlay until the lawyer passes it.
  await site.script(ID, 'shixin', { rows: 3 });
  await site.script(ID, 'xgl', { rows: 1, captcha: true });

  // Before any lookup: the way to start one, and nothing to show.
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await page.getByTestId('enforcement-lookup-empty').waitFor({ timeout: 30000 });
  assert.match(await text(page.getByTestId('enforcement-lookup-how')), /只查身份证号或统一社会信用代码校验正确的主体/);

  // The conversation of the case, in a page of its own.
  const { workspaceId } = await invoke('resolve_workbench_workspace_v5', { scopeKind: 'case', ownerId: caseId });
  const chat = await page.context().newPage();
  await openRoute(chat, info, `/workbench/${workspaceId}`);
  await field(chat, 'chat-input').fill('请核查被执行人张三的执行信息');
  await chat.getByTestId('chat-send').click();

  // 线索 reads the lookup as it goes: 失信 done, 限高 waiting for the lawyer with a countdown.
  const verify = page.getByTestId('enforcement-lookup-verify');
  await verify.waitFor({ timeout: 180000 });
  assert.match(await text(verify), /请在弹出的浏览器窗口中完成验证，剩余 \d+:\d\d/);
  assert.equal(await page.getByTestId('enforcement-lookup-phase').getAttribute('data-phase'), 'querying');
  assert.equal(await text(page.getByTestId('enforcement-lookup-step')), '正在查询：张三 · 限高 · 等待你完成网站验证');
  assert.equal(await text(page.getByTestId('enforcement-lookup-name')), '张三');
  const cell = (key) => page.locator(`[data-testid="enforcement-lookup-page"][data-page="${key}"]`);
  assert.equal(await cell('shixin').getAttribute('data-state'), 'ok');
  assert.equal(await text(cell('shixin')), '共 3 条');
  assert.equal(await cell('xgl').getAttribute('data-state'), 'running');
  assert.equal(await text(cell('zhcx')), '等待查询');
  assert.match(await text(page.getByTestId('enforcement-lookup-budget')), /^已完成 1 \/ 3 页 · 已用 \d+ 分 \d\d 秒 \/ 限时/);
  const progress = await invoke('read_enforcement_lookup_progress_v5', { caseFileId: caseId });
  assert.equal(progress.needsHuman, true);
  assert.ok(progress.humanDeadlineMs > Date.now(), 'the verification deadline lies ahead');

  // 取消本次核查: the unreached pages read as cancelled, and a second cancel is refused.
  await page.getByTestId('enforcement-lookup-cancel').click();
  await page.getByTestId('enforcement-lookup-cancel-note').waitFor({ timeout: 30000 });
  assert.equal(await text(page.getByTestId('enforcement-lookup-cancel-note')), '已取消这次核查；已查完的页面结果保留在回执里。');
  await page.waitForFunction(() => document.querySelector('[data-testid="enforcement-lookup-phase"]')?.dataset.phase === 'cancelled', null, { timeout: 60000 });
  assert.equal(await cell('xgl').getAttribute('data-status'), 'cancelled');
  assert.equal(await text(cell('zhcx')), '用户已取消，未查询');
  assert.equal(await page.getByTestId('enforcement-lookup-cancel').count(), 0);
  assert.equal(await page.getByTestId('enforcement-lookup-verify').count(), 0);
  assert.match(await text(page.getByTestId('enforcement-lookup-caution')), /未取到结果的页面不得据此认定无记录/);
  assert.equal(await invoke('cancel_enforcement_lookup_v5', { runId: progress.runId }), false);

  // The model got the receipt; the conversation's card shows it, masked.
  await chat.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('结果见回执')), null, { timeout: 120000 });
  assert.equal(receipts.length, 1);
  assert.ok(!receipts[0].includes(ID), 'the receipt holds the full credential');
  await openRoute(chat, info, `/workbench/${workspaceId}`);
  const card = chat.locator('[data-testid="tool-call"][data-tool="enforcement_person_lookup"]');
  await card.waitFor({ timeout: 30000 });
  assert.equal(await text(card.getByTestId('tool-call-name')), '执行信息核查');
  assert.deepEqual(await card.getByTestId('tool-call-result').allTextContents(), [`张三（${MASKED}）失信：3 条；限高：用户已取消，未查询；执行案件：用户已取消，未查询`]);
  assert.ok((await card.getByTestId('tool-call-note').allTextContents()).includes('未取到结果的页面不得据此认定无记录'));
  await noFullCredential(page, '线索');
  await noFullCredential(chat.getByTestId('chat'), 'the conversation');
  await chat.close();
  assert.deepEqual(problems, []);
});

await check('a writing-materials workspace: the lookup runs on every page and the card shows the result document', async (page, problems) => {
  await site.script(ID, 'shixin', { rows: 2 });
  await site.script(ID, 'xgl', { rows: 0 });
  const created = await invoke('create_ai_workspace_v5', { title: '张三执行信息', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('帮我查一下张三的执行信息');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('结果见回执')), null, { timeout: 240000 });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const card = page.locator('[data-testid="tool-call"][data-tool="enforcement_person_lookup"]');
  await card.waitFor({ timeout: 30000 });
  assert.deepEqual(await card.getByTestId('tool-call-result').allTextContents(), [`张三（${MASKED}）失信：2 条；限高：没有记录；执行案件：没有记录`]);
  const notes = await card.getByTestId('tool-call-note').allTextContents();
  assert.ok(notes.includes('核查报告已保存为 1 份文稿'), JSON.stringify(notes));
  assert.ok(!notes.includes('未取到结果的页面不得据此认定无记录'), JSON.stringify(notes));
  await noFullCredential(page.getByTestId('chat'), 'the conversation');
  // No progress is kept for a lookup without a case.
  assert.equal(receipts.length, 2);
  assert.ok(!receipts[1].includes(ID));
  assert.deepEqual(problems, []);
});

await model.close?.();
await site.close();
await finish();
