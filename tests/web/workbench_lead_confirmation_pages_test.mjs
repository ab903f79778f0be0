// The workbench's side of execution lead research against the real program,
// the legal-data stand-in on 127.0.0.1 and the stand-in model as the agent:
// an enforcement case with the debtors 甲公司 (a confirmed party), 张三 (a
// natural person) and 某某（待定） (undecided). The start, sent as the 线索
// page sends it, answers the run (甲公司 confirmed and researched, 40
// related enterprises cut to 32, the high-value one researched a level
// further), both host notes and the report's receipt; the run's change and
// the report's reach the event stream, and the saved report reads as the
// golden text (golden/execution_lead_report.md). The agent then asks the
// fixed question about 丙公司, a related enterprise of no particular value
// left waiting, and the workbench shows it as a card with 继续核验 and
// 暂不核验. 继续核验 continues the research on that enterprise alone, which
// the stored turn lists as the lead research's tool activity; 暂不核验, on
// the next run's question, leaves it waiting as an ordinary answer. The
// question card of the run that started the research shows what became of
// it (the run, its state, its report's receipt), and so does the case's 线索
// page beside the run; the continuing run's answer, which started none,
// shows no outcome. Opened again, once the card is answered, the
// conversation shows the starting run's outcome below the lawyer's turn of
// that run, with the receipt of the newest save, as 线索 does.
//
//   node workbench_lead_confirmation_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_SEED_EXECUTION_WORKSPACE: the fixture program; QM_FAKE_YUANDIAN: the stand-in)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventStream, field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const events = eventStream(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_EXECUTION_WORKSPACE;
if (!seedProgram) {
  console.error('workbench_lead_confirmation_pages_test: QM_SEED_EXECUTION_WORKSPACE names no fixture program');
  process.exit(2);
}

const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const key = 'yd-lead-confirmation-key-5120';
await yuandian.command('key', key, '5000');
assert.equal((await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: key, label: '' })).length, 1);
// 甲公司 is found once by its exact name, beside a branch of another name.
// Its summary names a business anomaly, awards and 40 related enterprises:
// 乙公司 (its legal representative and a shareholder), 丙公司 (nothing of
// note) and 38 more; 乙公司's own summary names 丁公司.
await yuandian.command('data', '/rh_enterpriseSearch', JSON.stringify([{ name: '甲公司', id: 'E-JIA' }, { name: '甲公司北京分公司', id: 'E-JIA-BJ' }]));
const related = [{ name: '乙公司', id: 'E-YI', role: '法定代表人', note: '持股 60%' }, { name: '丙公司', id: 'E-BING' }];
for (let i = 1; i <= 38; ++i) related.push({ name: `关联${i}号公司`, id: `E-${i}` });
await yuandian.command('detail', '/rh_enterpriseAggregationSummary', 'id:E-JIA', JSON.stringify({ abnormal: '经营异常 1 条', award: '中标 2 项', related }));
await yuandian.command('detail', '/rh_enterpriseAggregationSummary', 'id:E-YI', JSON.stringify({ related: [{ name: '丁公司', id: 'E-DING', note: '股权冻结' }] }));
await yuandian.command('data', '/rh_enterpriseAggregationSummary', JSON.stringify({ abnormal: '经营异常 1 条' }));

// The report of the start as the lawyer reads it, with the run's and the
// subjects' ids put back as names and the times as <time>.
const GOLDEN_REPORT = readFileSync(new URL('./golden/execution_lead_report.md', import.meta.url), 'utf8');
function asGolden(markdown, run) {
  const names = new Map(run.candidates.map((c) => [c.subjectId, c.displayName]));
  return markdown
    .replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g,
      (id) => (names.has(id) ? `<${names.get(id)}>` : id === run.id ? '<run>' : '<unknown id>'))
    .replace(/\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})/g, '<time>');
}
const changed = (scope) => events.find((e) => e.event === 'workbench-event' && e.payload?.kind === 'case-data-changed'
  && e.payload.caseFileId === caseId && e.payload.workspaceId === workspaceId && e.payload.scope === scope);

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const QUESTION = '是否继续核验关联企业丙公司？';
const DONE = '已按你的选择继续核验丙公司。';
const DECLINED = '好的，丙公司暂不核验。';
const NATURAL_PERSON_NOTE = '自然人被执行人按设计不经元典自动外查（防同名误查），这不是身份有争议，也不需要律师确认；要查其失信 / 限高 / 被执行案件，走「执行信息核查」（需 18 位身份证号）。不要把自然人说成「待确认身份」。';
const UNDECIDED_NOTE = '只有标为 ambiguous / manual_required 的企业或身份不明主体才是待判定；如实说明是零命中还是多个候选，不要说成已核验或没有财产。';
const seen = { start: null, candidateId: null, asked: false, continued: null, declined: false, trace: [] };
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-lead-confirmation',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('run_execution_lead_research')) {
      const said = textOf((request.messages ?? []).filter((m) => m.role === 'user').at(-1)?.content);
      seen.trace.push({ withoutTool: said.slice(0, 200) });
      if (said.includes(`${QUESTION} → 暂不核验`)) {
        seen.declined = true;
        return { content: DECLINED };
      }
      return { content: '好的。' };
    }
    const messages = request.messages ?? [];
    const results = new Map(messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, textOf(m.content)]));
    const lastUser = textOf(messages.filter((m) => m.role === 'user').at(-1)?.content);
    seen.trace.push({ lastUser: lastUser.slice(0, 200), results: [...results].map(([k, v]) => `${k}: ${v.slice(0, 300)}`) });
    // The lawyer's 继续核验 reaches the agent as the program's own continue
    // instruction.
    if (lastUser.includes('run_execution_lead_research(action=continue)')) {
      if (!results.has('call-continue'))
        return { toolCalls: [{ id: 'call-continue', name: 'run_execution_lead_research', arguments: JSON.stringify({ action: 'continue' }) }] };
      seen.continued = results.get('call-continue');
      return { content: DONE };
    }
    if (!results.has('call-start'))
      return { toolCalls: [{ id: 'call-start', name: 'run_execution_lead_research', arguments: JSON.stringify({ action: 'start' }) }] };
    if (!results.has('call-ask')) {
      seen.start = results.get('call-start');
      let run = null;
      try {
        run = JSON.parse(seen.start).run;
      } catch {}
      const waiting = (run?.candidates ?? []).find((c) => c.displayName === '丙公司' && c.expansionState === 'deferred');
      if (!waiting) return { content: '没有待核验的关联企业。' };
      seen.candidateId = waiting.subjectId;
      seen.asked = true;
      return {
        toolCalls: [{ id: 'call-ask', name: 'ask_user', arguments: JSON.stringify({ questions: [{
          question: QUESTION, options: ['继续核验', '暂不核验'], allow_input: false, multiple: false,
          trusted_execution_lead_confirmation: { candidate_id: waiting.subjectId, candidate_option: '继续核验' },
        }] }) }],
      };
    }
    return { content: '' };
  },
});

const folder = join(work, '张甲申请执行甲公司');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '执行申请书.txt'), '申请执行人张甲，被执行人甲公司，请求执行判决确定的借款本金一百元。');

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

let caseId = '';
let workspaceId = '';
const activeRun = async () => {
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  return snap.sessions.find((x) => x.sessionId === snap.activeSessionId)?.run ?? null;
};
const runEnded = async () => {
  const state = (await activeRun())?.state;
  return state && !['running', 'accepted'].includes(state);
};

// The start, as the 线索 page sends it: a governed action with no words.
async function startResearch() {
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const session = snap.sessions.find((x) => x.sessionId === snap.activeSessionId) ?? snap.sessions[0];
  assert.ok(session, 'the workbench has a conversation');
  const started = await invoke('workbench_send_message_v5', { input: {
    workspaceId, expectedWorkspaceRevision: snap.workspaceRevision, sessionId: session.sessionId,
    expectedSessionRevision: session.sessionRevision, requestId: crypto.randomUUID(), content: '',
    pageContext: 'execution-leads', governedAction: 'execution_lead_research_start',
  } });
  assert.equal(started.status, 'accepted', JSON.stringify(started));
  return session.sessionId;
}
// The card may be redrawn when the waiting questions are read back: pick
// and answer on the card as it then stands.
async function answerCard(question, option) {
  await until('the answer went', async () => {
    if ((await question.count()) === 0) return true;
    await question.getByTestId('chat-question-option').filter({ hasText: option }).click().catch(() => {});
    const button = question.getByTestId('chat-question-answer');
    if (await button.isEnabled().catch(() => false)) await button.click().catch(() => {});
    const error = await question.getByTestId('chat-question-error').textContent({ timeout: 500 }).catch(() => '');
    if (error) assert.fail(`the answer was refused: ${error}`);
    return (await question.count()) === 0;
  }, 30000);
}

await check('the lead research asks about the waiting enterprise as a card; 继续核验 researches it as the lawyer chose', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder, 'enforcement');
  assert.ok(caseId, 'the import named its case');
  execFileSync(seedProgram, [info.dataRoot, caseId, 'baseline', '张甲', '甲公司'], { encoding: 'utf8' });
  execFileSync(seedProgram, [info.dataRoot, caseId, 'debtor', '张三', 'natural_person'], { encoding: 'utf8' });
  execFileSync(seedProgram, [info.dataRoot, caseId, 'debtor', '某某（待定）', 'other'], { encoding: 'utf8' });

  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('执行线索测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-lead-confirmation');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  await page.getByTestId('chat').waitFor({ timeout: 30000 });

  // The case's 线索 page, open beside the workbench, shows the run and its
  // report once they are there, by itself.
  const leads = await page.context().newPage();
  leads.on('pageerror', (err) => problems.push(`线索 page error: ${err.message}`));
  await openRoute(leads, info, `/case/${caseId}`);
  await leads.getByRole('tab', { name: '执行' }).click();
  await leads.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await leads.getByTestId('lead-empty').waitFor({ timeout: 30000 });

  const sessionId = await startResearch();
  const question = page.locator('[data-testid="chat-question"][data-answered="false"]').filter({ hasText: QUESTION });
  await question.waitFor({ timeout: 120000 }).catch(async (err) => {
    throw new Error(`${err.message}\nstart: ${seen.start}\nrun: ${JSON.stringify(await activeRun())}`);
  });
  assert.equal(seen.asked, true);
  // The start answers the run's view, both host notes (the natural person's
  // first) and the receipt of the saved report.
  const startAnswer = JSON.parse(seen.start);
  assert.deepEqual(Object.keys(startAnswer), ['run', 'hostNotes', 'reportKind', 'reportSaved', 'reportSaveReceipt']);
  assert.deepEqual(startAnswer.hostNotes, [NATURAL_PERSON_NOTE, UNDECIDED_NOTE]);
  assert.equal(startAnswer.reportKind, 'execution_leads_report');
  assert.equal(startAnswer.reportSaved, true);
  const startRun = startAnswer.run;
  assert.equal(startRun.state, 'completed');
  const named = (name) => startRun.candidates.find((c) => c.displayName === name);
  // 甲公司 is confirmed by its one exact match and researched.
  assert.equal(named('甲公司').identityState, 'confirmed');
  assert.equal(named('甲公司').externalEntityId, 'E-JIA');
  assert.equal(startRun.rootSubjectId, named('甲公司').subjectId);
  assert.equal(named('张三').identityState, 'manual_required');
  assert.equal(named('某某（待定）').subjectKind, 'unknown');
  const channels = startRun.findings.filter((f) => f.subjectId === named('甲公司').subjectId).map((f) => f.channel);
  assert.ok(channels.indexOf('investigation') >= 0 && channels.indexOf('investigation') < channels.indexOf('receivable'), channels.join());
  // 40 related enterprises give 32 children; the high-value 乙公司 was
  // researched, its 丁公司 waits a level down; 丙公司 waits for the lawyer.
  assert.equal(startRun.candidates.filter((c) => c.depth === 1).length, 32);
  assert.equal(named('乙公司').valueBand, 'high');
  assert.equal(named('乙公司').expansionState, 'expanded');
  assert.equal(named('丁公司').depth, 2);
  assert.equal(named('丁公司').expansionState, 'deferred');
  assert.equal(named('丙公司').subjectId, seen.candidateId);
  assert.equal(named('丙公司').expansionState, 'deferred');
  assert.equal(await yuandian.count('/rh_enterpriseSearch'), 1);
  assert.equal(await yuandian.count('/rh_enterpriseAggregationSummary'), 2);
  // The run's changes reach the page's event stream for the execution
  // views, the saved report for the workbench's documents.
  await until('the execution change on the event stream', async () => changed('execution'), 30000);
  await until('the report change on the event stream', async () => changed('artifacts'), 30000);
  await leads.locator('[data-testid="lead-run"][data-state="completed"]').waitFor({ timeout: 30000 });
  await leads.getByTestId('lead-report').filter({ hasText: `执行线索报告 ${startRun.id.slice(0, 8)}` }).waitFor({ timeout: 30000 });
  // Beside the run, what became of it as its conversation has it: the run
  // and the receipt of the report the start saved.
  const leadsOutcome = leads.locator(`[data-testid="lead-run"] [data-testid="lead-outcome"][data-run-id="${startRun.id}"]`);
  await leadsOutcome.locator(`[data-testid="lead-outcome-receipt"][data-receipt-id="${startAnswer.reportSaveReceipt.receiptId}"]`)
    .waitFor({ timeout: 30000 });
  assert.equal(await text(leadsOutcome.getByTestId('lead-outcome-state')), '已完成');
  assert.equal(await leads.locator('[data-testid="lead-deferred"] li').count(), startRun.deferredQueue.length);
  // The research checklist of each debtor sits in the lead research, and it
  // too follows the run by itself: 甲公司's enterprise data is verified by
  // the summary the run read, the rest still waits for its check or for a
  // manual inquiry. An enterprise has A1 to A5, B1 to B5 and C1 to C6; a
  // natural person no A1, A5, B3 or B4, but C7 to C9.
  const checklist = (name) => leads.locator('[data-testid="lead-research"] [data-testid="execution-coverage-debtor"]')
    .filter({ has: leads.getByTestId('execution-coverage-name').filter({ hasText: name }) });
  await checklist('甲公司').locator('[data-row="A1"][data-state="verified"]').waitFor({ timeout: 30000 });
  const rowsOf = async (name) => checklist(name).locator('tr').evaluateAll((trs) => trs.map((tr) => ({
    id: tr.dataset.row, state: tr.dataset.state, text: tr.querySelector('[data-testid="execution-coverage-detail"]').textContent.trim(),
  })));
  const jia = await rowsOf('甲公司');
  assert.deepEqual(jia.map((r) => r.id), ['A1', 'A2', 'A3', 'A4', 'A5', 'B1', 'B2', 'B3', 'B4', 'B5', 'C1', 'C2', 'C3', 'C4', 'C5', 'C6']);
  assert.match(jia[0].text, /^\d+ 条 · .+ · \d{4}-\d{2}-\d{2}$/);
  for (const r of jia.slice(1, 4)) assert.deepEqual([r.state, r.text], ['not_checked', '尚未运行执行信息核查'], r.id);
  assert.deepEqual(jia.find((r) => r.id === 'B1'), { id: 'B1', state: 'not_checked', text: '卷宗台未接入，需人工查询：中国执行信息公开网' });
  assert.deepEqual(jia.find((r) => r.id === 'C4'), { id: 'C4', state: 'not_public', text: '中国证券登记结算' });
  const zhang = await rowsOf('张三');
  assert.deepEqual(zhang.map((r) => r.id), ['A2', 'A3', 'A4', 'B1', 'B2', 'B5', 'C1', 'C2', 'C3', 'C4', 'C5', 'C6', 'C7', 'C8', 'C9']);
  assert.deepEqual(zhang.at(-1), { id: 'C9', state: 'not_public', text: '婚姻登记机关' });
  // What the page shows is what the workspace answers, row by row.
  const coverage = (await invoke('get_execution_workspace_v5', { caseFileId: caseId })).coverage;
  for (const name of ['甲公司', '张三']) {
    const rows = coverage.find((c) => c.debtor === name).rows;
    assert.deepEqual((await rowsOf(name)).map((r) => [r.id, r.state]), rows.map((r) => [r.id, r.state]), name);
  }
  await leads.close();
  // The report document as the workbench opens it is the golden text.
  await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const report = await invoke('workbench_select_item_v5', { workspaceId, itemId: startAnswer.reportSaveReceipt.documentId });
  const asRead = asGolden(report.artifact.markdown, startRun);
  if (asRead !== GOLDEN_REPORT) console.error(`--- the report as read ---\n${asRead}--- end of the report ---`);
  assert.equal(asRead, GOLDEN_REPORT);
  // The outcome of this session's run names the run and the receipt; for
  // another session it is all-null.
  const agentRun = (await activeRun()).runId;
  const outcome = await invoke('read_execution_lead_research_outcome_v5', { caseFileId: caseId, workspaceId, sessionId, sourceAgentRunId: agentRun });
  assert.equal(outcome.runId, startRun.id);
  assert.equal(outcome.state, 'completed');
  assert.equal(outcome.reportSaveReceipt.receiptId, startAnswer.reportSaveReceipt.receiptId);
  assert.deepEqual(await invoke('read_execution_lead_research_outcome_v5', { caseFileId: caseId, workspaceId, sessionId: crypto.randomUUID(), sourceAgentRunId: agentRun }),
    { runId: null, state: null, reportSaveReceipt: null });
  // The card of the run that started the research shows what became of it:
  // the run, its state and the receipt of its saved report.
  const shownOutcome = question.getByTestId('lead-outcome');
  await shownOutcome.waitFor({ timeout: 30000 });
  assert.equal(await shownOutcome.getAttribute('data-run-id'), startRun.id);
  assert.equal(await shownOutcome.getAttribute('data-state'), outcome.state);
  assert.equal(await text(shownOutcome.getByTestId('lead-outcome-state')), '已完成');
  const receipt = shownOutcome.getByTestId('lead-outcome-receipt');
  assert.equal(await receipt.getAttribute('data-receipt-id'), outcome.reportSaveReceipt.receiptId);
  assert.match(await text(receipt), new RegExp(`^报告已保存：第 ${outcome.reportSaveReceipt.version} 版（回执 ${outcome.reportSaveReceipt.receiptId.slice(0, 8)}`));
  // The card offers the two fixed answers, in their order, and no typing.
  assert.deepEqual((await question.getByTestId('chat-question-option').allTextContents()).map((x) => x.trim()), ['继续核验', '暂不核验']);
  assert.equal(await question.getByTestId('chat-question-input').count(), 0);
  await until('the asking run ended', runEnded, 60000);

  await answerCard(question, '继续核验');
  await page.waitForFunction((done) => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes(done)), DONE, { timeout: 120000 }).catch((err) => {
    throw new Error(`${err.message}\nmodel saw: ${JSON.stringify(seen.trace, null, 1)}`);
  });
  await until('the continuing run ended', runEnded, 60000);

  // The continue researched exactly the enterprise the lawyer chose, which
  // the start had left waiting.
  const continued = JSON.parse(seen.continued);
  assert.equal(continued.reportSaved, true);
  assert.equal(continued.run.id, startRun.id);
  assert.equal(continued.run.state, 'completed');
  assert.equal(continued.run.candidates.find((c) => c.subjectId === seen.candidateId).expansionState, 'expanded');
  const listed = await invoke('list_execution_lead_research_v5', { caseFileId: caseId });
  assert.equal(listed.id, startRun.id);
  assert.equal(listed.candidates.find((c) => c.subjectId === seen.candidateId).expansionState, 'expanded');
  assert.equal(await yuandian.count('/rh_enterpriseSearch'), 1);
  assert.equal(await yuandian.count('/rh_enterpriseAggregationSummary'), 3);
  // The continue saved the report again: the card of the starting run, as it
  // stands, now shows that newer receipt.
  const afterContinue = await invoke('read_execution_lead_research_outcome_v5', { caseFileId: caseId, workspaceId, sessionId, sourceAgentRunId: agentRun });
  assert.notEqual(afterContinue.reportSaveReceipt.receiptId, outcome.reportSaveReceipt.receiptId);
  await page.locator(`[data-testid="lead-outcome"][data-run-id="${startRun.id}"] [data-testid="lead-outcome-receipt"][data-receipt-id="${afterContinue.reportSaveReceipt.receiptId}"]`)
    .waitFor({ timeout: 30000 });

  // The stored turn lists the continue as the lead research's activity.
  await openRoute(page, info, `/workbench/${workspaceId}`);
  const calls = page.locator('[data-testid="tool-call"][data-tool="run_execution_lead_research"]');
  await calls.first().waitFor({ state: 'attached', timeout: 30000 });
  assert.ok((await calls.count()) >= 1);
  const last = calls.last();
  assert.equal(await text(last.getByTestId('tool-call-name')), '执行线索核查');
  assert.equal(await last.getAttribute('data-ok'), 'true');
  // The card is answered and gone; what the starting run started is shown
  // below the lawyer's turn of that run, with the receipt of the newest
  // save. The continuing run started no research of its own: its turn, once
  // its outcome is read, shows none, and the start's is the only one shown.
  const reopened = page.locator(`[data-testid="lead-outcome"][data-run-id="${startRun.id}"][data-agent-run-id="${agentRun}"]`);
  await reopened.locator(`[data-testid="lead-outcome-receipt"][data-receipt-id="${afterContinue.reportSaveReceipt.receiptId}"]`)
    .waitFor({ timeout: 30000 });
  assert.equal(await text(reopened.getByTestId('lead-outcome-state')), '已完成');
  assert.match(await text(reopened.getByTestId('lead-outcome-receipt')),
    new RegExp(`^报告已保存：第 ${afterContinue.reportSaveReceipt.version} 版（回执 ${afterContinue.reportSaveReceipt.receiptId.slice(0, 8)}`));
  const continuing = (await activeRun()).runId;
  assert.notEqual(continuing, agentRun);
  await page.locator(`[data-testid="chat-assistant-turn"] [data-testid="lead-outcome-none"][data-agent-run-id="${continuing}"]`)
    .waitFor({ state: 'attached', timeout: 30000 });
  assert.equal(await page.locator('[data-testid="chat-assistant-turn"] [data-testid="lead-outcome"]').count(), 0);
  assert.equal(await page.getByTestId('lead-outcome').count(), 1);
  assert.equal(await page.locator('[data-testid="chat-question"]').count(), 0);
  // The run's report is saved into the workbench under the run's name.
  await page.getByTestId('workbench-item').filter({ hasText: `执行线索报告 ${startRun.id.slice(0, 8)}` }).first().waitFor({ timeout: 30000 });
  // The case's 线索 page, opened again, shows the same: the run and the
  // receipt of the continue's save.
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  const shownAgain = page.locator(`[data-testid="lead-run"] [data-testid="lead-outcome"][data-run-id="${startRun.id}"][data-agent-run-id="${agentRun}"]`);
  await shownAgain.locator(`[data-testid="lead-outcome-receipt"][data-receipt-id="${afterContinue.reportSaveReceipt.receiptId}"]`)
    .waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('暂不核验 leaves the enterprise waiting and goes on as an ordinary answer', async (page, problems) => {
  const firstRun = JSON.parse(seen.start).run.id;
  seen.asked = false;
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('chat').waitFor({ timeout: 30000 });
  await startResearch();
  const question = page.locator('[data-testid="chat-question"][data-answered="false"]').filter({ hasText: QUESTION });
  await question.waitFor({ timeout: 120000 });
  assert.equal(seen.asked, true);
  const run = JSON.parse(seen.start).run;
  assert.notEqual(run.id, firstRun);
  await until('the asking run ended', runEnded, 60000);
  await answerCard(question, '暂不核验');
  await page.waitForFunction((said) => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes(said)), DECLINED, { timeout: 120000 });
  await until('the answering run ended', runEnded, 60000);
  assert.equal(seen.declined, true);
  // The enterprise still waits in the new run, and nothing was asked of the
  // service: the answers of the first run were reused.
  const listed = await invoke('list_execution_lead_research_v5', { caseFileId: caseId });
  assert.equal(listed.id, run.id);
  assert.equal(listed.candidates.find((c) => c.subjectId === seen.candidateId).expansionState, 'deferred');
  assert.equal(await yuandian.count('/rh_enterpriseSearch'), 1);
  assert.equal(await yuandian.count('/rh_enterpriseAggregationSummary'), 3);
  assert.deepEqual(problems, []);
});

await model.close();
await yuandian.close();
await finish();
