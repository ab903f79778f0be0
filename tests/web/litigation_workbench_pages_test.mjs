// The litigation workbench's judge and opposing-lawyer quick actions against
// the real program, the legal-data stand-in on 127.0.0.1 (its list searches
// scripted with twelve judgments) and the stand-in model as the agent:
// - 承办法官裁判参考 sends the quick action; the agent estimates, and the
//   question card shows the lawyer the estimated credits before anything is
//   run; only after 确认 does the run go out, under the ceiling the lawyer
//   saw, and the report the run produced is filed as the case's document,
//   unchanged;
// - 对方律师战力 draws the card from the stored card of that call: six axes,
//   tier and title, without the note meant for the agent, and with the
//   lawyer's own side once the practice name is set;
// - a complaint drafted afterwards is pointed at the filed report.
//
//   node litigation_workbench_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_SEED_WORKBENCH_ITEM: the fixture program; QM_FAKE_YUANDIAN: the stand-in)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
if (!seedProgram) {
  console.error('litigation_workbench_pages_test: QM_SEED_WORKBENCH_ITEM names no fixture program');
  process.exit(2);
}
execFileSync(seedProgram, [info.dataRoot, '-', 'skills', 'judge-reference,lawyer-power,legal-document-writing', '-'], { encoding: 'utf8' });

const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const key = 'yd-litigation-key-3321';
await yuandian.command('key', key, '5000');
assert.equal((await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: key, label: '' })).length, 1);
// Every list search finds the same twelve first-instance judgments.
const rows = Array.from({ length: 12 }, (_, i) => ({
  id: `doc-${i + 1}`, ah: `（2024）京0105民初${1000 + i}号`, spcx: '民事一审', ay: ['民间借贷纠纷'], wszl: '判决书',
  jbdw: '北京市朝阳区人民法院', xzqh_c: '北京市', jafs: '判决', cprq: `2024-0${(i % 9) + 1}-15`,
}));
await yuandian.command('data', '/rh_ptal_search', JSON.stringify({ total: 12, lst: rows }));

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const JUDGE = { judge_name: '王审判', trial_court: '北京市朝阳区人民法院', cause: '民间借贷纠纷', appellate_court: '北京市第三中级人民法院', role: 'appellate_judge' };
const REPORT_TITLE = '承办法官裁判参考（王审判）';
// The instructions the two quick actions give the agent, as the program words them.
const JUDGE_PROMPT = '再用 trace_judge_appeals 的 estimate 估算积分，并用 ask_user 把预计积分和查询范围告诉我，等我确认后才 run';
const LAWYER_PROMPT = '用 scout_opposing_lawyer 取数（include_self=true）';
const seen = { prompts: {}, pointer: null, estimate: null, report: null, question: '', runBudget: null, scout: null, order: [] };
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-litigation',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('trace_judge_appeals')) return null;
    const messages = request.messages ?? [];
    const results = new Map(messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, textOf(m.content)]));
    const users = messages.map((m, i) => [m, i]).filter(([m]) => m.role === 'user');
    // A complaint drafted once the report is filed is pointed at it.
    if (textOf(users.at(-1)?.[0].content).trim() === '写起诉状') {
      const everything = messages.map((m) => textOf(m.content)).join('\n');
      seen.pointer = everything.includes(REPORT_TITLE) && everything.includes('read_artifact');
      return { content: '先读承办法官裁判参考再起草。' };
    }
    // A quick action's turn carries its label; its instructions come with the run.
    const quick = users.findLast(([m]) => ['承办法官裁判参考', '对方律师战力'].includes(textOf(m.content).trim()));
    if (!quick) return { content: '请从快捷操作开始。' };
    const lawyerTurn = textOf(quick[0].content).trim() === '对方律师战力';
    const answered = users.at(-1)[1] > quick[1];
    if (!answered) {
      const everything = messages.map((m) => textOf(m.content)).join('\n');
      seen.prompts[lawyerTurn ? 'lawyer' : 'judge'] = everything.includes(lawyerTurn ? LAWYER_PROMPT : JUDGE_PROMPT);
    }
    if (lawyerTurn) {
      // One call id per scouting turn, so each turn keeps its own card.
      const id = `call-scout-${users.filter(([m]) => textOf(m.content).trim() === '对方律师战力').length}`;
      if (!results.has(id))
        return { toolCalls: [{ id, name: 'scout_opposing_lawyer', arguments: JSON.stringify({ lawyer_name: '钱多多', law_firm: '北京市某某律师事务所', include_self: true }) }] };
      seen.scout = results.get(id);
      return { content: '钱律师案海里泡大的，这回得打起精神。' };
    }
    if (!answered) {
      if (!results.has('call-estimate')) {
        seen.order.push('estimate');
        return { toolCalls: [{ id: 'call-estimate', name: 'trace_judge_appeals', arguments: JSON.stringify({ ...JUDGE, mode: 'estimate' }) }] };
      }
      if (!results.has('call-ask')) {
        seen.estimate = JSON.parse(results.get('call-estimate'));
        const c = seen.estimate.estimated_credits;
        seen.question = `预计约 ${c.typical} 积分（${c.low}–${c.high} 积分），查${JUDGE.appellate_court}王审判近 5 年的民间借贷纠纷二审。按 ${c.high} 积分上限取数吗？`;
        return { toolCalls: [{ id: 'call-ask', name: 'ask_user', arguments: JSON.stringify({ questions: [{ question: seen.question, options: ['确认', '取消'] }] }) }] };
      }
      return { content: '' };
    }
    if (!results.has('call-run')) {
      seen.order.push('run');
      seen.runBudget = seen.estimate.estimated_credits.high;
      return { toolCalls: [{ id: 'call-run', name: 'trace_judge_appeals', arguments: JSON.stringify({ ...JUDGE, mode: 'run', budget_credits: seen.runBudget }) }] };
    }
    if (!results.has('call-save')) {
      seen.report = results.get('call-run');
      return {
        toolCalls: [{ id: 'call-save', name: 'save_artifact', arguments: JSON.stringify({
          title: REPORT_TITLE, content_md: `# ${REPORT_TITLE}\n\n\`\`\`json\n${seen.report}\n\`\`\`\n`,
        }) }],
      };
    }
    return { content: '取数完成，报告已存入成果区。' };
  },
});

const folder = join(work, '孙七诉李八民间借贷纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告孙七诉被告李八民间借贷纠纷一案，被告代理人北京市某某律师事务所钱多多律师。');

const { check, finish } = await startBrowser();

let workspaceId = '';
let caseId = '';
const runEnded = async () => {
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const state = snap.sessions.find((x) => x.sessionId === snap.activeSessionId)?.run?.state;
  return state && !['running', 'accepted'].includes(state);
};

await check('the judge reference: the estimate waits for the lawyer, the run goes out under the ceiling shown, its report is filed as it came', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('诉讼工作台测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-litigation');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  await page.getByTestId('chat-quick-actions').waitFor({ timeout: 30000 });
  const labels = (await page.getByTestId('chat-quick-action').allTextContents()).map((x) => x.trim());
  for (const label of ['承办法官裁判参考', '对方律师战力']) assert.ok(labels.includes(label), `${label} in ${labels}`);

  await page.getByTestId('chat-quick-action').filter({ hasText: '承办法官裁判参考' }).click();
  const question = page.getByTestId('chat-question').filter({ hasText: '积分上限取数吗' });
  await question.waitFor({ timeout: 120000 }).catch(async (err) => {
    const note = await page.getByTestId('chat-note').textContent().catch(() => '');
    const state = await page.getByTestId('chat-run-state').allTextContents().catch(() => []);
    throw new Error(`${err.message}\nnote: ${note}\nrun: ${state.join(' | ')}\nseen: ${JSON.stringify(seen.order)}`);
  });

  // The estimate of a 12-candidate appellate judge over 5 years at 5 and 10
  // credits a call; the lawyer reads those numbers, and nothing was run.
  assert.deepEqual(seen.estimate.estimated_credits, { low: 50, typical: 100, high: 150 });
  assert.equal(seen.estimate.status, 'estimate');
  assert.equal((await question.locator('.question-text').textContent()).trim(), seen.question);
  assert.match(seen.question, /预计约 100 积分（50–150 积分）/);
  assert.deepEqual(seen.order, ['estimate']);
  assert.equal(seen.prompts.judge, true);
  const searchesBeforeRun = await yuandian.count('/rh_ptal_search');
  assert.equal(searchesBeforeRun, 2);
  assert.equal(await yuandian.count('/rh_case_details'), 0);

  // The asking run closes just after the card appears; the answer starts the next turn.
  await until('the asking run ended', runEnded, 60000);
  // The card may be redrawn when the waiting questions are read back: pick
  // and answer on the card as it then stands.
  await until('the answer went', async () => {
    if ((await question.getAttribute('data-answered').catch(() => null)) === 'true') return true;
    if ((await question.count()) === 0) return true;
    await question.getByTestId('chat-question-option').filter({ hasText: '确认' }).click().catch(() => {});
    const button = question.getByTestId('chat-question-answer');
    if (await button.isEnabled().catch(() => false)) await button.click().catch(() => {});
    const error = await question.getByTestId('chat-question-error').textContent({ timeout: 500 }).catch(() => '');
    if (error) assert.fail(`the answer was refused: ${error}`);
    return (await question.getAttribute('data-answered').catch(() => null)) === 'true';
  }, 30000);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('报告已存入成果区')), null, { timeout: 120000 });
  await until('the run ended', runEnded, 60000);
  assert.deepEqual(seen.order, ['estimate', 'run']);

  // The run stayed under the ceiling the lawyer was shown.
  const report = JSON.parse(seen.report);
  assert.equal(report.title, '承办法官裁判参考（取数结果）');
  assert.equal(report.role, 'appellate_judge');
  assert.equal(report.credits.budget, 150);
  assert.ok(report.credits.spent <= 150, `spent ${report.credits.spent}`);
  assert.ok(seen.report.length <= 20000);

  // The stored answer names the run with the credits it spent (the asking
  // turn keeps no answer of its own, so its estimate call is not among the
  // stored lines).
  await openRoute(page, info, `/workbench/${workspaceId}`);
  const calls = page.locator('[data-testid="tool-call"][data-tool="trace_judge_appeals"]');
  await calls.first().waitFor({ state: 'attached', timeout: 30000 });
  assert.equal(await calls.count(), 1);
  assert.equal((await calls.getByTestId('tool-call-name').textContent()).trim(), '承办法官裁判参考');
  assert.equal((await calls.getByTestId('tool-call-detail').textContent()).trim(), `用去 ${report.credits.spent} 积分`);
  assert.equal(await calls.getAttribute('data-ok'), 'true');

  // The report, filed as the run answered it.
  const doc = page.getByTestId('workbench-item').filter({ hasText: REPORT_TITLE });
  await doc.first().waitFor({ timeout: 30000 });
  await doc.first().click();
  await page.getByTestId('panel-body').waitFor({ timeout: 15000 });
  const shown = await page.getByTestId('panel-body').textContent();
  assert.ok(shown.includes(seen.report), 'the document holds the report text unchanged');
  assert.deepEqual(problems, []);
});

await check('the opposing lawyer card is drawn from the stored card, without the agent\'s note', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('chat-quick-actions').waitFor({ timeout: 30000 });
  await page.getByTestId('chat-quick-action').filter({ hasText: '对方律师战力' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('打起精神')), null, { timeout: 120000 });
  await until('the run ended', runEnded, 60000);
  assert.equal(seen.prompts.lawyer, true);
  const answer = JSON.parse(seen.scout);
  assert.equal(answer.kind, 'lawyer_power');
  assert.ok(answer.assistant_note, 'the agent was given its note');

  await openRoute(page, info, `/workbench/${workspaceId}`);
  const call = page.locator('[data-testid="tool-call"][data-tool="scout_opposing_lawyer"]');
  await call.first().waitFor({ timeout: 30000 });
  assert.equal((await call.first().getByTestId('tool-call-name').textContent()).trim(), '对方律师战力');
  const card = call.first().getByTestId('lawyer-power-card');
  await card.waitFor({ timeout: 30000 });
  // The report's long lines stay open beside the chat without squeezing it.
  const width = (await card.boundingBox())?.width ?? 0;
  assert.ok(width >= 200, `the card is ${width}px wide`);
  const opponent = card.locator('[data-testid="lawyer-power-side"][data-side="opponent"]');
  assert.equal((await opponent.getByTestId('lawyer-power-name').textContent()).trim(), '钱多多');
  assert.equal((await opponent.getByTestId('lawyer-power-tier').textContent()).trim(), answer.opponent.tier);
  assert.equal((await opponent.getByTestId('lawyer-power-title').textContent()).trim(), answer.opponent.title);
  assert.deepEqual(await opponent.getByTestId('lawyer-power-axis').evaluateAll((xs) => xs.map((x) => x.dataset.key)),
    ['volume', 'focus', 'home', 'depth', 'tenure', 'grit']);
  assert.deepEqual((await opponent.getByTestId('lawyer-power-axis-score').allTextContents()).map(Number), answer.opponent.axes.map((a) => a.score));
  assert.equal(await opponent.getByTestId('lawyer-power-shape').count(), 1);
  // No practice name is set: the lawyer's own side says why it is missing.
  assert.equal(await card.locator('[data-testid="lawyer-power-side"][data-side="self"]').count(), 0);
  assert.equal((await card.getByTestId('lawyer-power-self-missing').textContent()).trim(), answer.self_missing_reason);
  assert.ok(!(await card.textContent()).includes(answer.assistant_note), 'the agent\'s note is not on the card');

  // The stored card, as the page read it.
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const stored = snap.sessions.flatMap((s) => s.messages ?? []).flatMap((m) => m.turnTrace?.toolCalls ?? []).find((c) => c.tool === 'scout_opposing_lawyer');
  const receipt = await invoke('get_case_card_receipt_v5', { caseId, toolCallId: stored.tool_call_id });
  assert.equal(receipt.cardKind, 'lawyer_power');
  assert.ok(!('assistant_note' in receipt.payload));
  const { assistant_note: _note, ...rest } = answer;
  assert.deepEqual(receipt.payload, rest);
  await assert.rejects(invoke('get_case_card_receipt_v5', { caseId: ` ${caseId}`, toolCallId: stored.tool_call_id }), /case_id 不合法/);
  assert.deepEqual(problems, []);
});

await check('with the lawyer\'s practice name set, the card sets both sides against each other', async (page, problems) => {
  const settings = await invoke('get_settings');
  await invoke('save_settings', { payload: { ...settings, pk_lawyer_name: '孙律师', pk_law_firm: '北京市某律师事务所' } });
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('chat-quick-actions').waitFor({ timeout: 30000 });
  // The first scouting's card is on the page before counting, and this
  // scouting's answer is the model's before it is read: on a busy machine
  // the conversation may still be loading when the quick actions show.
  await page.getByTestId('lawyer-power-card').first().waitFor({ timeout: 30000 });
  const before = await page.getByTestId('lawyer-power-card').count();
  const prior = seen.scout;
  await page.getByTestId('chat-quick-action').filter({ hasText: '对方律师战力' }).click();
  await until('the second card', async () => (await page.getByTestId('lawyer-power-card').count()) === before + 1, 120000);
  await until('the second answer', async () => seen.scout !== prior, 60000);
  await until('the run ended', runEnded, 60000);
  const answer = JSON.parse(seen.scout);
  assert.equal(answer.self_source, 'settings', answer.self_missing_reason);
  const card = page.getByTestId('lawyer-power-card').last();
  const self = card.locator('[data-testid="lawyer-power-side"][data-side="self"]');
  assert.equal((await self.getByTestId('lawyer-power-name').textContent()).trim(), '孙律师');
  assert.equal((await self.getByTestId('lawyer-power-tier').textContent()).trim(), answer.self.tier);
  assert.deepEqual((await self.getByTestId('lawyer-power-axis-score').allTextContents()).map(Number), answer.self.axes.map((a) => a.score));
  assert.equal((await card.getByTestId('lawyer-power-credits').textContent()).trim(), `用去 ${answer.credits_used} 积分`);
  assert.equal(await card.getByTestId('lawyer-power-self-missing').count(), 0);
  assert.deepEqual(problems, []);
});

await check('a complaint drafted after the report is pointed at it', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('chat-quick-actions').waitFor({ timeout: 30000 });
  await page.getByTestId('chat-quick-action').filter({ hasText: '写起诉状' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('先读承办法官裁判参考')), null, { timeout: 120000 });
  assert.equal(seen.pointer, true, 'the run names the filed report');
  assert.deepEqual(problems, []);
});

await model.close();
await yuandian.close();
await finish();
