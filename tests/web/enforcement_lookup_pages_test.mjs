// 执行信息核查 against the real program, our runtime and Debian's Chromium,
// with the enforcement site stand-in (QM_FAKE_ENFORCEMENT_SITE) on 127.0.0.1
// and the stand-in model calling the lookup tool. In an enforcement case the
// lookup waits on its second page for the lawyer's verification: 执行 → 线索
// lists the case's opposing parties that can be checked and the stored
// result an earlier run of the program left, then shows the people × pages
// table, the step under way and the countdown; the lawyer cancels it there,
// the unreached pages read as cancelled, the stored results take the new
// lookup in and the conversation's card shows the receipt with the masked
// credential. Then a
// lookup in a writing-materials workspace holds the browser while the site
// waits for the lawyer, the case's next lookup shows 排队中 on 线索, and
// once the lawyer passes both finish; the cards show every page and the
// saved result document. The full credential is never in a conversation.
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
let calls = 0;
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-enforcement',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('enforcement_person_lookup')) return null;
    const messages = request.messages ?? [];
    if (!lastUser(messages).includes('执行信息')) return null;
    const last = messages[messages.length - 1];
    if (last?.role !== 'tool')
      return { toolCalls: [{ id: `call-lookup-${++calls}`, name: 'enforcement_person_lookup', arguments: JSON.stringify({ action: 'lookup', people: [{ name: '张三', subjectKind: 'natural_person', idCard: ID }] }) }] };
    receipts.push(textOf(last.content));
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
  // The overview's parties, and what a lookup of 李四 stored before this run of the program.
  execFileSync(seedProgram, [info.dataRoot, caseId, 'contacts', JSON.stringify([
    { name: '张甲', role: '申请执行人' },
    { name: '张三', role: '被执行人', id_no: ID },
    { name: '李四', role: '被执行人', id_no: '110105194912310021' },
  ])], { encoding: 'utf8' });
  execFileSync(seedProgram, [info.dataRoot, caseId, 'lookup-snapshot', '李四', '110105********0021', '2026-12-30 10:15'], { encoding: 'utf8' });

  // 失信 answers at once; 限高 shows the verification overlay until the lawyer passes it.
  await site.script(ID, 'shixin', { rows: 3 });
  await site.script(ID, 'xgl', { rows: 1, captcha: true });

  // Before any lookup of this run: the way to start one, whom it can check
  // (our client's side left out, an invalid credential not shown), and the
  // stored result of the earlier run, with no progress.
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await page.getByTestId('enforcement-lookup-stored').waitFor({ timeout: 30000 });
  assert.match(await text(page.getByTestId('enforcement-lookup-how')), /只查身份证号或统一社会信用代码校验正确的主体/);
  assert.deepEqual(await page.getByTestId('enforcement-lookup-candidate-name').allTextContents(), ['张三', '李四']);
  assert.deepEqual((await page.getByTestId('enforcement-lookup-candidate-credential').allTextContents()).map((x) => x.trim()),
    [MASKED, '没有校验正确的身份证号，核查前需提供']);
  assert.equal(await page.getByTestId('enforcement-lookup-candidates-note').count(), 0);
  assert.equal(await page.getByTestId('enforcement-lookup-empty').count(), 0);
  assert.equal(await page.getByTestId('enforcement-lookup-table').count(), 0);
  assert.deepEqual(await page.getByTestId('enforcement-lookup-stored-name').allTextContents(), ['李四']);
  assert.equal(await text(page.getByTestId('enforcement-lookup-stored-time')), '2026-12-30 10:15');
  assert.deepEqual((await page.getByTestId('enforcement-lookup-stored-page').evaluateAll((els) => els.map((e) => e.firstChild.textContent.trim()))),
    ['失信：共 1 条', '限高：等待人工完成验证超时', '执行案件：没有记录']);
  assert.equal(await text(page.getByTestId('enforcement-lookup-stored-row')), '（2025）京0105执1234号 · 2025-05-06 · 北京市朝阳区人民法院');
  assert.match(await text(page.getByTestId('enforcement-lookup-stored-caution')), /不得据此认定无记录/);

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
  // The conversation points to 线索 while the call goes on.
  const live = chat.getByTestId('live-tool-call-note');
  await live.waitFor({ timeout: 30000 });
  assert.equal(await text(live), '正在核查；进度见案件页「执行 → 线索」，网站要求验证时会弹出浏览器窗口，请在其中完成验证');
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
  // The page read the stored results again once the lookup ended: 张三's
  // 失信 was taken before the cancel, so it is stored, newest first.
  await until('the stored results hold 张三', async () =>
    (await page.getByTestId('enforcement-lookup-stored-name').allTextContents()).join() === '张三,李四', 30000);
  const zhang = page.getByTestId('enforcement-lookup-stored-person').first();
  assert.deepEqual(await zhang.getByTestId('enforcement-lookup-stored-page').evaluateAll((els) => els.map((e) => e.dataset.status)), ['ok', 'cancelled', 'cancelled']);
  assert.equal(await zhang.getByTestId('enforcement-lookup-stored-row').count(), 3);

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

const answered = (page, n) => page.waitForFunction((n) => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
  .filter((x) => x.textContent.includes('结果见回执')).length >= n, n, { timeout: 240000 });

await check('a writing-materials workspace holds the browser while the site waits for the lawyer: the case\'s next lookup shows 排队中 on 线索, and once the lawyer passes, both finish and their cards show every page', async (page, problems) => {
  // 失信 now has two rows; 限高 still asks for the verification, until the lawyer passes it.
  await site.script(ID, 'shixin', { rows: 2 });
  const before = (await site.queries()).length;
  const created = await invoke('create_ai_workspace_v5', { title: '张三执行信息', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('帮我查一下张三的执行信息');
  await page.getByTestId('chat-send').click();
  // The writing lookup has reached 限高 and waits there.
  await until('the writing lookup queries 限高', async () => (await site.queries()).slice(before).some((q) => q.page === 'xgl'), 180000);

  const live = page.getByTestId('live-tool-call-note');
  await live.waitFor({ timeout: 30000 });
  assert.equal(await text(live), '正在核查；网站要求验证时会弹出浏览器窗口，请在其中完成验证');

  // The case asks again meanwhile: its lookup waits for the browser.
  const { workspaceId } = await invoke('resolve_workbench_workspace_v5', { scopeKind: 'case', ownerId: caseId });
  const chat = await page.context().newPage();
  await openRoute(chat, info, `/workbench/${workspaceId}`);
  await field(chat, 'chat-input').fill('请再核查一次张三的执行信息');
  await chat.getByTestId('chat-send').click();
  const leads = await page.context().newPage();
  await openRoute(leads, info, `/case/${caseId}`);
  await leads.getByRole('tab', { name: '执行' }).click();
  await leads.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await leads.getByTestId('enforcement-lookup-queued').waitFor({ timeout: 120000 });
  assert.match(await text(leads.getByTestId('enforcement-lookup-queued')), /排队中：另一项执行信息核查正在使用浏览器/);
  assert.equal(await leads.getByTestId('enforcement-lookup-phase').getAttribute('data-phase'), 'preparing');
  assert.deepEqual(await leads.getByTestId('enforcement-lookup-page').allTextContents(), ['等待查询', '等待查询', '等待查询']);
  assert.equal(await leads.getByTestId('enforcement-lookup-cancel').count(), 1);

  // The lawyer passes the verification: the writing lookup ends, then the case's runs through.
  await site.pass();
  await leads.waitForFunction(() => document.querySelector('[data-testid="enforcement-lookup-phase"]')?.dataset.phase === 'finished', null, { timeout: 240000 });
  const cell = (key) => leads.locator(`[data-testid="enforcement-lookup-page"][data-page="${key}"]`);
  assert.equal(await text(cell('shixin')), '共 2 条');
  assert.equal(await text(cell('xgl')), '共 1 条');
  assert.equal(await text(cell('zhcx')), '没有记录');
  assert.equal(await leads.getByTestId('enforcement-lookup-queued').count(), 0);
  assert.equal(await leads.getByTestId('enforcement-lookup-cancel').count(), 0);
  assert.equal(await leads.getByTestId('enforcement-lookup-caution').count(), 0);
  assert.match(await text(leads.getByTestId('enforcement-lookup-budget')), /^已完成 3 \/ 3 页/);
  // 张三's stored result is now this lookup's.
  await until('the stored result of 张三 is the finished lookup', async () => {
    const first = leads.getByTestId('enforcement-lookup-stored-person').first();
    const statuses = await first.getByTestId('enforcement-lookup-stored-page').evaluateAll((els) => els.map((e) => e.dataset.status));
    return statuses.join() === 'ok,ok,ok';
  }, 30000);
  assert.equal(await leads.getByTestId('enforcement-lookup-stored-row').count(), 3 + 1);

  await answered(page, 1);
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const card = page.locator('[data-testid="tool-call"][data-tool="enforcement_person_lookup"]');
  await card.waitFor({ timeout: 30000 });
  assert.deepEqual(await card.getByTestId('tool-call-result').allTextContents(), [`张三（${MASKED}）失信：2 条；限高：1 条；执行案件：没有记录`]);
  const notes = await card.getByTestId('tool-call-note').allTextContents();
  // A writing workspace keeps the report among its result documents: the
  // receipt names that place, not a count of case documents.
  assert.ok(notes.includes('截图和报告已存到「执行信息核查/当前写材料工作区的成果文稿」'), JSON.stringify(notes));
  assert.ok(!notes.includes('未取到结果的页面不得据此认定无记录'), JSON.stringify(notes));
  await noFullCredential(page.getByTestId('chat'), 'the writing conversation');

  await answered(chat, 2);
  await openRoute(chat, info, `/workbench/${workspaceId}`);
  const cards = chat.locator('[data-testid="tool-call"][data-tool="enforcement_person_lookup"]');
  await until('both lookups of the case have their card', async () => (await cards.count()) === 2, 30000);
  assert.deepEqual(await cards.nth(1).getByTestId('tool-call-result').allTextContents(), [`张三（${MASKED}）失信：2 条；限高：1 条；执行案件：没有记录`]);
  assert.ok((await cards.nth(1).getByTestId('tool-call-note').allTextContents()).some((n) => n.startsWith('截图和报告已存到「执行信息核查/')));
  await noFullCredential(chat.getByTestId('chat'), 'the case conversation');
  await noFullCredential(leads, '线索');
  assert.equal(receipts.length, 3);
  for (const r of receipts) assert.ok(!r.includes(ID), 'a receipt holds the full credential');
  await chat.close();
  await leads.close();
  assert.deepEqual(problems, []);
});

await model.close?.();
await site.close();
await finish();
