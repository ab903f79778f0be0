// Answer citations and the cited-article dialog against the real program
// over the shipped sample law file (QM_LAW_SAMPLE_DB), the small knowledge
// base of real texts (QM_CITATION_KB) and the legal-data stand-in
// (QM_FAKE_YUANDIAN): in a standalone drafting workspace the scripted model
// reads 民法典第五百八十五条 from the law library and answers citing it and
// an article it never read. The chat lists both citations; the one the run
// read opens with the library's text, the other is refused with the
// preview's own sentence. 按判决日期查这一条 opens the cited-article dialog:
// 公司法第三条 at a 2020 judgment shows the 2018 wording from the knowledge
// base, a 2015 version year is not held (the machine's years are named),
// the quote names the price and the month's use, and the fetch from 元典
// reports that the service's text names no version year.
//
//   node citation_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
const kbSample = process.env.QM_CITATION_KB;
if (!sample || !kbSample) {
  console.error('citation_pages_test: QM_LAW_SAMPLE_DB and QM_CITATION_KB name the samples');
  process.exit(2);
}
await invoke('save_v5_law_db_path', { path: sample });
await invoke('save_v5_law_source', { source: 'local' });

// The knowledge base of the test's own, and the legal-data stand-in.
const kb = join(mkdtempSync(join(tmpdir(), 'qm-citation-kb-')), 'kb');
cpSync(kbSample, kb, { recursive: true });
const yuandian = await startFakeYuandian();
// The first start configures its own knowledge base a moment later; ours
// is written after that, so the two writes cannot cross.
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
await until('the knowledge base configured', () =>
  JSON.parse(readFileSync(settingsPath, 'utf8')).migrated?.knowledge?.local_kb_root, 30000);
// Written again after each settings save of the pages, which keep their own copy.
function useOurKnowledgeBase() {
  yuandian.use(info.dataRoot);
  const doc = JSON.parse(readFileSync(settingsPath, 'utf8'));
  doc.migrated = doc.migrated ?? {};
  doc.migrated.knowledge = { ...(doc.migrated.knowledge ?? {}), local_kb_root: kb };
  writeFileSync(settingsPath, JSON.stringify(doc, null, 2), { mode: 0o600 });
}
useOurKnowledgeBase();
const key = 'yd-citation-key-7781';
await yuandian.command('key', key, '1000');
await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: key, label: '' });

const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-citations',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('law_db_get_article')) return null;
    const messages = request.messages ?? [];
    if (messages.at(-1)?.role !== 'tool') {
      return { toolCalls: [{ id: 'call-585', name: 'law_db_get_article', arguments: JSON.stringify({ law_name: '民法典', article_number: '第五百八十五条' }) }] };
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

await check('answer citations open their source; the cited-article dialog previews, quotes and fetches', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('引用测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-citations');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());
  useOurKnowledgeBase();

  const created = await invoke('create_ai_workspace_v5', { title: '违约金引用核对', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('合同约定的违约金太高，能请求法院调低吗？');
  await page.getByTestId('chat-send').click();
  for (let i = 0; ; i++) {
    const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId: created.workspaceId });
    const state = snap.sessions.find((x) => x.sessionId === snap.activeSessionId)?.run?.state;
    if (state && state !== 'running' && state !== 'accepted') break;
    if (i > 480) assert.fail(`the run is still ${state}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const cites = page.getByTestId('answer-citation');
  await cites.first().waitFor({ timeout: 30000 });
  assert.equal(await cites.count(), 2);
  assert.equal(await cites.nth(0).getAttribute('data-linkable'), 'true');
  assert.equal(await cites.nth(1).getAttribute('data-linkable'), 'false');

  await cites.nth(0).click();
  const dialog = page.getByTestId('citation-preview-dialog');
  await dialog.getByTestId('citation-body').waitFor({ timeout: 30000 });
  assert.equal(await dialog.getByTestId('citation-body-kind').getAttribute('data-kind'), 'full');
  assert.match(await dialog.getByTestId('citation-body').textContent(), /约定的违约金过分高于造成的损失的/);
  await page.keyboard.press('Escape');

  await cites.nth(1).click();
  await page.getByTestId('citation-preview-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('citation-preview-error').textContent()).trim(), '本轮没有取得该引用原文，无法预览');
  await page.keyboard.press('Escape');

  // The cited-article dialog from the first citation, then another article.
  await cites.nth(0).click();
  await dialog.getByTestId('citation-cited-article').click();
  const cited = page.getByTestId('cited-article-dialog').last();
  assert.equal(await field(cited, 'cited-article-number').inputValue(), '585');
  await field(cited, 'cited-law-name').fill('中华人民共和国公司法');
  await field(cited, 'cited-article-number').fill('3');
  await field(cited, 'cited-refer-date').fill('2020-05-01');
  await cited.getByTestId('cited-preview').click();
  const result = cited.getByTestId('cited-preview-result');
  await result.waitFor();
  assert.equal(await result.getAttribute('data-status'), 'applicable');
  assert.match(await cited.getByTestId('cited-preview-body').textContent(), /有限责任公司的股东以其认缴的出资额为限/);
  assert.equal((await cited.getByTestId('cited-version-label').textContent()).trim(), '2018修正');

  await field(cited, 'cited-version-year').fill('2015');
  await cited.getByTestId('cited-preview').click();
  await cited.locator('[data-testid="cited-preview-result"][data-status="version_mismatch"]').waitFor();
  assert.match(await cited.getByTestId('cited-preview-status').textContent(), /本机有 2018、2023 年的版本/);

  await cited.getByTestId('cited-quote').click();
  await cited.getByTestId('cited-quote-result').waitFor();
  assert.match(await cited.getByTestId('cited-quote-result').textContent(), /取回一条最多花 6 积分；本月已用 \d+，未设上限。/);
  await cited.getByTestId('cited-fetch').click();
  const fetched = cited.getByTestId('cited-fetch-result');
  await fetched.waitFor({ timeout: 60000 });
  assert.equal(await fetched.getAttribute('data-status'), 'version_mismatch');
  assert.equal((await cited.getByTestId('cited-fetch-message').textContent()).trim(),
    '元典取回的版本没有标明年份，无法确认是判决写的2015年版本。');
  assert.equal(await yuandian.count('/rh_ft_detail'), 1);
  assert.equal(await yuandian.count('/rh_fg_detail'), 0);

  // Refusals keep the form: a judgment date that is not a date.
  await field(cited, 'cited-refer-date').fill('2020/05/01');
  await cited.getByTestId('cited-preview').click();
  await cited.getByTestId('cited-error').waitFor();
  assert.equal((await cited.getByTestId('cited-error').textContent()).trim(), '判决日期格式不正确');
  assert.equal(await field(cited, 'cited-law-name').inputValue(), '中华人民共和国公司法');
  assert.deepEqual(problems, []);
});

await check('the law library opens the cited-article dialog without a fetch', async (page, problems) => {
  await openRoute(page, info, '/laws/quick');
  await page.getByTestId('open-cited-article').click();
  const cited = page.getByTestId('cited-article-dialog');
  await field(cited, 'cited-law-name').fill('公司法');
  await field(cited, 'cited-article-number').fill('3');
  await field(cited, 'cited-refer-date').fill('2018-01-01');
  await cited.getByTestId('cited-preview').click();
  await cited.locator('[data-testid="cited-preview-result"][data-status="later_than_judgment"]').waitFor();
  assert.match(await cited.getByTestId('cited-preview-status').textContent(), /晚于判决日期/);
  assert.equal(await cited.getByTestId('cited-quote').count(), 0);
  await field(cited, 'cited-article-number').fill('10000');
  await cited.getByTestId('cited-preview').click();
  await cited.getByTestId('cited-error').waitFor();
  assert.equal((await cited.getByTestId('cited-error').textContent()).trim(), '法条身份无法识别');
  assert.deepEqual(problems, []);
});

await model.close?.();
await yuandian.close();
await finish();
