// 尽调 project page against the real program on a fresh home: the 报告 tab
// assembles the section drafts into the project's one report document (its
// notice, the sections still without a fact draft, 打开报告, a second
// assembly a new version of the same document, an unknown project refused),
// and the project's agent on our runtime against the stand-in model runs an
// enterprise search on the legal-data stand-in: its public-query card, kept
// with 存为成果 as a document of the project and opened beside the page (each
// save a document of its own; a material search's card and an unknown call
// refused), and the fact draft the agent saved counted by the next assembly.
//
//   node diligence_report_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder,
//   QM_AGENT_RUNTIME: our agent runtime, QM_FAKE_YUANDIAN: the legal-data stand-in)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const runtimeFile = process.env.QM_AGENT_RUNTIME;
if (!runtimeFile || !existsSync(runtimeFile)) {
  console.error(`diligence_report_pages_test: our agent runtime is not built (${runtimeFile ?? 'QM_AGENT_RUNTIME unset'}); build the agent_runtime target`);
  process.exit(1);
}
const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司资料');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '采购合同.txt'), '甲公司与乙公司签订采购合同，约定采购金额为人民币五百万元。');

// The legal-data service knows 甲公司 and its branch.
const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const ydKey = 'yd-diligence-report-key-7310';
await yuandian.command('key', ydKey, '1000');
await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: ydKey, label: '' });
await yuandian.command('data', '/rh_enterpriseSearch', JSON.stringify([
  { name: '甲公司', id: 'E-JIA', regStatus: '存续', estiblishTime: '2015-06-01' },
  { name: '甲公司北京分公司', id: 'E-JIA-BJ', regStatus: '存续' },
]));

// The agent's model: an enterprise search, a search of the materials and a
// saved fact draft, then one line.
const agentCalls = [
  { id: 'call-query', name: 'yuandian_enterprise_search', arguments: JSON.stringify({ name: '甲公司' }) },
  { id: 'call-search', name: 'search_case_docs', arguments: JSON.stringify({ query: '合同' }) },
  { id: 'call-draft', name: 'save_diligence_section_draft', arguments: JSON.stringify({ node_key: 'incorporation.s01', kind: 'fact', content: '甲公司成立于2015年，登记状态为存续。' }) },
];
const model = await startFakeModelServer({
  key: 'sk-diligence-report',
  respond: (request) => {
    const messages = request.messages ?? [];
    const lastUser = messages.map((m) => m.role).lastIndexOf('user');
    const answered = messages.slice(lastUser + 1).filter((m) => m.role === 'tool').length;
    if (!JSON.stringify(messages[lastUser] ?? {}).includes('查一下甲公司的工商登记')) return { content: '好的。' };
    if (answered < agentCalls.length) return { toolCalls: [agentCalls[answered]] };
    return { content: '甲公司登记状态为存续，已写好公司基本情况的事实稿。' };
  },
});

const project = await invoke('create_diligence_project_v5', {
  input: { targetName: '甲公司', materialPath: folder, dealType: null, baseDate: null },
});
const projectId = project.projectId;
await until('the index finished', async () => {
  const d = await invoke('get_diligence_project_v5', { projectId });
  return ['succeeded', 'partial', 'failed'].includes(d.processing.state);
}, 180000);

const { check, finish } = await startBrowser();
const notDrafted = (n) => `汇编完成，但还有 ${n} 节没有事实稿；汇编稿里已逐节标出「本节底稿尚未撰写」。`;
let reportId = '';
// The heading of the section whose fact draft the agent writes.
let draftedHeading = '';
const headingOf = (page, key) => page.locator(`[data-testid="report-section"][data-key="${key}"] .row > span`).first();

// One press of 汇编报告, waited for until the shown result is a new one.
async function assemble(page) {
  const before = await page.getByTestId('report-assembled').getAttribute('data-revision').catch(() => null);
  await page.getByTestId('report-assemble').click();
  await until('the assembly shown', async () => {
    const now = await page.getByTestId('report-assembled').getAttribute('data-revision', { timeout: 1000 }).catch(() => null);
    return now !== null && now !== before;
  }, 60000);
  const shown = page.getByTestId('report-assembled');
  return { documentId: await shown.getAttribute('data-document'), revision: Number(await shown.getAttribute('data-revision')) };
}

await check('报告: a project without drafts assembles with every section marked, opens, and assembles again into the same document', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  await page.getByTestId('report-stats').waitFor({ timeout: 30000 });
  const first = await assemble(page);
  reportId = first.documentId;
  assert.ok(reportId);
  assert.equal((await page.getByTestId('report-notice').textContent()).trim(), notDrafted(84));
  const missing = (await page.getByTestId('report-missing-section').allTextContents()).map((t) => t.trim());
  draftedHeading = (await headingOf(page, 'incorporation.s01').textContent()).trim();
  assert.ok(missing.includes(draftedHeading), `${draftedHeading} is listed without its fact draft`);

  await page.getByTestId('report-open').click();
  await page.getByTestId('artifact-body').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('artifact-body').textContent(), /> 本节底稿尚未撰写。/);
  const title = (await page.getByTestId('artifact-title').textContent()).trim();
  assert.ok(title);

  // Again: the same document, one version on.
  const second = await assemble(page);
  assert.equal(second.documentId, reportId);
  assert.ok(second.revision > first.revision, `${second.revision} after ${first.revision}`);
  // The outline is read again: still no fact draft.
  assert.match(await page.getByTestId('report-stats').textContent(), /已写事实稿 0 节/);

  // An unknown project assembles nothing, in the command's own words.
  await assert.rejects(invoke('assemble_diligence_report_v5', { projectId: 'no-such-project' }), /diligence_report_not_found/);
  assert.deepEqual(problems, []);
});

await check('尽调 Agent: an enterprise search leaves its public-query card, kept as a document with 存为成果', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-diligence-report');
  const facts = await invoke('independent_pi_bootstrap');
  await invoke('independent_pi_acknowledge_risk', { ack: { app_version: facts.appVersion, revision: facts.ackRevision, acknowledged_at: new Date().toISOString() } });
  await openRoute(page, info, `/diligence/${projectId}`);
  const panel = page.getByTestId('agent-panel');
  await panel.getByTestId('agent-open').click();
  await panel.getByTestId('agent-input').waitFor({ timeout: 30000 });
  await field(panel, 'agent-input').fill('查一下甲公司的工商登记');
  await panel.getByTestId('agent-send').click();
  await until('the answer', async () =>
    /已写好公司基本情况的事实稿/.test((await panel.getByTestId('agent-assistant').last().textContent().catch(() => '')) ?? ''), 180000);
  const receipt = (tool) => panel.locator(`[data-testid="agent-receipt"][data-tool="${tool}"]`);
  const query = receipt('yuandian_enterprise_search');
  await until('the public-query card', async () => (await query.getByTestId('public-query').count()) === 1, 30000);
  assert.equal(await query.getAttribute('data-state'), 'ok');
  assert.equal(await yuandian.count('/rh_enterpriseSearch'), 1);

  // The card: source, subject, hits and the items as the service gave them.
  assert.equal((await query.getByTestId('query-source').textContent()).trim(), '元典·企业工商');
  assert.equal((await query.getByTestId('query-subject').textContent()).trim(), '甲公司');
  assert.match(await query.getByTestId('query-count').textContent(), /共 2 条 · 查询于 \d{4}-\d{2}-\d{2}T/);
  const items = (await query.getByTestId('query-item').allTextContents()).map((t) => t.trim());
  assert.equal(items.length, 2);
  assert.match(items[0], /^甲公司/);
  assert.match(items[1], /^甲公司北京分公司/);

  // 存为成果: a document of the project's workspace named after the query, opened beside the page.
  await query.getByTestId('query-save').click();
  await query.getByTestId('query-saved').waitFor({ timeout: 30000 });
  const savedText = (await query.getByTestId('query-saved').textContent()).trim();
  const titleOf = /^已存为「(公开查询 · 元典·企业工商 · 甲公司 · \d{4}-\d{2}-\d{2})」$/.exec(savedText);
  assert.ok(titleOf, savedText);
  await query.getByTestId('query-open').click();
  await until('the saved query opened', async () =>
    ((await page.getByTestId('artifact-title').textContent().catch(() => '')) ?? '').trim() === titleOf[1], 30000);
  assert.match(await page.getByTestId('artifact-body').textContent(), /甲公司北京分公司/);

  // Saved again: a document of its own, the first one kept.
  const firstSave = await invoke('save_diligence_query_snapshot_v5', { projectId, toolCallId: 'call-query' });
  const secondSave = await invoke('save_diligence_query_snapshot_v5', { projectId, toolCallId: 'call-query' });
  assert.notEqual(firstSave.documentId, secondSave.documentId);
  assert.equal(secondSave.title, titleOf[1]);
  assert.equal(secondSave.recordKind, 'summary');
  const opened = await invoke('read_diligence_artifact_v5', { input: { projectId, itemId: firstSave.documentId } });
  assert.equal(opened.title, titleOf[1]);

  // Only a public query is kept: the material search's card and an unknown call are refused.
  await until('the search card', async () => (await receipt('search_case_docs').getByTestId('receipt-card').count()) === 1, 30000);
  assert.equal(await receipt('search_case_docs').getByTestId('query-save').count(), 0);
  const refusals = [
    { toolCallId: 'call-search', refusal: /只有公开查询结果可以存为成果/ },
    { toolCallId: 'call-nowhere', refusal: /查询结果回执不存在/ },
  ];
  for (const r of refusals) {
    await assert.rejects(invoke('save_diligence_query_snapshot_v5', { projectId, toolCallId: r.toolCallId }), r.refusal, r.toolCallId);
  }
  assert.deepEqual(problems, []);
});

await check('报告: the fact draft the agent saved is counted by the next assembly', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  await page.getByTestId('report-stats').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('report-stats').textContent(), /已写事实稿 1 节/);
  // Opened again, the page offers the report assembled on the earlier visit.
  assert.equal(await page.getByTestId('report-stored').getAttribute('data-document'), reportId);
  await page.getByTestId('report-open').waitFor({ timeout: 10000 });
  const next = await assemble(page);
  assert.equal(next.documentId, reportId);
  assert.equal((await page.getByTestId('report-notice').textContent()).trim(), notDrafted(83));
  const missing = (await page.getByTestId('report-missing-section').allTextContents()).map((t) => t.trim());
  assert.ok(!missing.includes(draftedHeading), `${draftedHeading} has its draft now`);
  assert.match(await page.locator('[data-testid="report-section"][data-key="incorporation.s01"]').getByTestId('section-drafts').textContent(), /事实稿第\d+版/);
  await page.getByTestId('report-open').click();
  await until('the report with the draft', async () =>
    /甲公司成立于2015年，登记状态为存续。/.test((await page.getByTestId('artifact-body').textContent().catch(() => '')) ?? ''), 30000);
  assert.deepEqual(problems, []);
});

await yuandian.close();
await finish();
