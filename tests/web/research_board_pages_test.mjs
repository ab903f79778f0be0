// The workbench's 检索结果 board against the real program over the shipped
// sample law file (QM_LAW_SAMPLE_DB): in a standalone drafting workspace the
// scripted model has our runtime search the library, fetch two articles of
// 民法典 in full, make one failing call, and answers citing an article it
// never read. The board shows the articles with their retrieval levels and
// currency and the open issues; a search hit cannot be adopted; one article
// is adopted by hand and the rest of the law as a group; 形成答复稿 puts the
// draft request into the chat input; another data space is refused; the
// draft the agent then saves is checked on the board.
//
//   node research_board_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { runtimeInfo, startBrowser, openRoute, field, invoker } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('research_board_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
await invoke('save_v5_law_db_path', { path: sample });

const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-research-board',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('law_db_get_article')) return null;
    const messages = request.messages ?? [];
    const asked = messages.filter((m) => m.role === 'user').length;
    if (asked >= 2) {
      // The second turn writes the answer draft into the workspace.
      if (messages.at(-1)?.role !== 'tool') {
        return {
          toolCalls: [{
            id: 'call-save', name: 'save_artifact', arguments: JSON.stringify({
              title: '违约金调整答复',
              content_md: '# 答复\n\n依《中华人民共和国民法典》第五百八十五条，可以请求适当减少。\n\n' +
                '另参照《中华人民共和国民法典》第五百八十四条。\n\n亦见《民法典》第585条之一。\n',
            }),
          }],
        };
      }
      return { content: '答复稿已保存。' };
    }
    if (messages.at(-1)?.role !== 'tool') {
      return {
        toolCalls: [
          { id: 'call-search', name: 'law_db_search', arguments: JSON.stringify({ query: '违约责任' }) },
          { id: 'call-585', name: 'law_db_get_article', arguments: JSON.stringify({ law_name: '民法典', article_number: '第五百八十五条' }) },
          { id: 'call-577', name: 'law_db_get_article', arguments: JSON.stringify({ law_name: '民法典', article_number: '第五百七十七条' }) },
          { id: 'call-bad', name: 'law_db_get_article', arguments: JSON.stringify({ article_number: 82 }) },
        ],
      };
    }
    return {
      content: '约定的违约金过分高于损失的，可以请求适当减少[1]；合同生效后应当履行[2]。\n<CITATIONS>' +
        JSON.stringify([
          { ref: 1, type: 'law', source: '民法典第五百八十五条', quote: '约定的违约金过分高于造成的损失的' },
          { ref: 2, type: 'law', source: '民法典第五百零九条', quote: '当事人应当按照约定全面履行自己的义务' },
        ]) + '</CITATIONS>',
    };
  },
});

const { check, finish } = await startBrowser();

await check('the research board shows, marks and drafts from what the agent retrieved', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('检索结果测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-research-board');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  const created = await invoke('create_ai_workspace_v5', { title: '违约金过高能否调整', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('合同约定的违约金太高，能请求法院调低吗？');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('适当减少')), null, { timeout: 120000 });

  // The board reads completed turns: wait until the run has ended.
  for (let i = 0; ; i++) {
    const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId: created.workspaceId });
    const state = snap.sessions.find((x) => x.sessionId === snap.activeSessionId)?.run?.state;
    if (state && state !== 'running' && state !== 'accepted') break;
    if (i > 240) assert.fail(`the run is still ${state}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  await page.getByTestId('research-board-toggle').click();
  const rows = page.getByTestId('research-statute');
  await page.locator('[data-testid="research-statute"], [data-testid="research-board-error"], [data-testid="research-board"] .el-empty')
    .first().waitFor({ timeout: 30000 });
  if (!(await rows.count())) assert.fail(`the board shows: ${await page.getByTestId('research-board').textContent()}`);
  const full = page.locator('[data-testid="research-statute"][data-article="第585条"]');
  await full.waitFor();
  assert.equal((await full.getByTestId('research-retrieval').textContent()).trim(), '已取回原文');
  assert.equal((await full.getByTestId('research-validity').textContent()).trim(), '现行有效');
  const hitOnly = page.locator('[data-testid="research-statute"]').filter({ has: page.getByTestId('research-retrieval').filter({ hasText: '只有检索命中' }) });
  assert.ok(await hitOnly.count() >= 1, 'a search hit that was never fetched');
  assert.ok(await hitOnly.first().getByTestId('research-mark-adopted').isDisabled(), 'a search hit cannot be adopted');
  const mentioned = page.locator('[data-testid="research-statute"][data-article="第509条"]');
  assert.equal((await mentioned.getByTestId('research-retrieval').textContent()).trim(), '只在答复里提到');

  const kinds = await page.getByTestId('research-issue').evaluateAll((xs) => xs.map((x) => x.dataset.kind));
  for (const kind of ['tool_failed', 'search_only', 'unbacked_citation']) assert.ok(kinds.includes(kind), `${kind} in ${kinds.join(',')}`);
  const unbacked = await page.locator('[data-testid="research-issue"][data-kind="unbacked_citation"]').textContent();
  assert.equal(unbacked.trim(), '正文提到“民法典第五百零九条”，本对话没有取回该条原文');

  // The same refusal through the command, and another data space.
  const snapshot = await invoke('workbench_shell_snapshot_v5', { workspaceId: created.workspaceId });
  const args = { dataSpaceId: snapshot.dataSpaceId, sessionId: snapshot.activeSessionId };
  const ledger = await invoke('get_workbench_research_ledger_v5', args);
  const hit = ledger.statutes.find((s) => s.retrieval === 'search_hit');
  await assert.rejects(invoke('set_workbench_research_mark_v5', { ...args, itemKey: hit.key, state: 'adopted', note: null }),
    /还没有取回全文的依据不能采用，只能标待核或排除/);
  await assert.rejects(invoke('get_workbench_research_ledger_v5', { ...args, dataSpaceId: '00000000-0000-4000-8000-000000000000' }),
    /拒绝跨数据空间读取检索结果/);

  await full.getByTestId('research-mark-adopted').click();
  await page.locator('[data-testid="research-statute"][data-article="第585条"][data-mark="adopted"]').waitFor();
  const civil = page.getByTestId('research-law').filter({ has: page.locator('[data-article="第577条"]') });
  await civil.getByTestId('research-adopt-law').click();
  await page.getByTestId('research-board-note').waitFor();
  assert.match(await page.getByTestId('research-board-note').textContent(), /^新采用 1 条，已采用 1 条/);
  await page.locator('[data-testid="research-statute"][data-article="第577条"][data-mark="adopted"]').waitFor();

  await page.getByTestId('research-draft').click();
  await page.locator('[data-testid="research-board-note"]:has-text("答复稿"), [data-testid="research-board-error"]').first().waitFor();
  if (await page.getByTestId('research-board-error').count()) assert.fail(await page.getByTestId('research-board-error').textContent());
  const input = field(page, 'chat-input');
  await page.waitForFunction((el) => el.value.startsWith('按技能 legal-question-brief 出简报。只使用以下已采用依据：'),
    await input.elementHandle(), { timeout: 30000 });
  const message = await input.inputValue();
  assert.match(message, /《中华人民共和国民法典》第577条、第585条/);

  // The agent writes the draft citing an article it never looked up and one
  // with a suffix; the board's check reads it.
  await input.fill('请按检索结果写答复稿');
  await page.getByTestId('chat-send').click();
  for (let i = 0; ; i++) {
    const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId: created.workspaceId });
    const run = snap.sessions.find((x) => x.sessionId === snap.activeSessionId)?.run;
    if (run && run.runEpoch >= 2 && run.state !== 'running' && run.state !== 'accepted') break;
    if (i > 240) assert.fail(`the second run is still ${run?.state}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  await page.getByTestId('research-board-reload').click();
  await page.getByTestId('research-draft-finding').first().waitFor({ timeout: 30000 });
  const findings = await page.getByTestId('research-draft-finding').evaluateAll((xs) => xs.map((x) => [x.dataset.kind, x.textContent.trim()]));
  assert.deepEqual(findings.map((f) => f[0]), ['draft_cites_unadopted', 'draft_cites_unrecognized']);
  assert.match(findings[0][1], /^答复稿「违约金调整答复」引用了未采用的依据：《中华人民共和国民法典》第五百八十四条（不在检索结果里）。/);
  assert.match(findings[1][1], /《民法典》第585条之一/);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
