// 知识库 → 知识库整理 against the real program over the shipped sample
// (QM_LAW_SAMPLE_DB) on a fresh home, with a stand-in model verified through
// 设置 → 模型: a captured note prefilled (its cited article found in the
// library, the model's label shown), drafted by the model (a point whose
// quotation stands in the note kept, one that does not set apart), previewed
// and written as a source card, the note marked carded; a second note
// skipped; a research note confirmed (律师已确认 with the time, the keys in its
// header) and the confirmation withdrawn, a web article offering no 确认;
// then 争点标注's AI draft of an opinion article.
//
//   node kb_curation_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('kb_curation_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
const cardAnswer = JSON.stringify({
  not_legal: false,
  source_kind: '文章',
  gist: [
    { text: '违约金过高可请求调减', basis: 'statute', quote: '违约金过分高于造成的损失的' },
    { text: '原文没有的说法', basis: 'judgment', quote: '这句话原文里没有出现过' },
  ],
});
const issueAnswer = JSON.stringify({
  issues: [{ question: '违约金过高能否调减？', article_view: '可以', quote: '违约金过分高于造成的损失的', laws: [{ law_name: '民法典', article_number: '第五百八十五条' }] }],
  topics: ['违约金'],
});
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-curation-page',
  respond: (request) => {
    const user = (request.messages ?? []).find((m) => m.role === 'user')?.content ?? '';
    if (user.startsWith('<<<卡头开始>>>')) return { content: `草拟如下：\n${cardAnswer}\n完毕` };
    if (user.startsWith('标题：')) return { content: issueAnswer };
    return null;
  },
});

const root = join(process.env.HOME, 'Documents', '知识库');
const note = (title, status = 'pending_review') => [
  '---', `title: ${title}`, 'source_label: 参考观点', 'material_kind: article', `wiki_status: ${status}`,
  'account_name: 某某律师事务所', 'publish_time: 2024-03-01', '---', '',
].join('\n') + '# 违约金\n\n当事人约定的违约金过分高于造成的损失的，人民法院可以予以适当减少。依《民法典》第五百八十五条。\n';
const first = 'raw/notes/违约金调整.md';
const second = 'raw/notes/另一篇.md';
const write = (rel, text) => {
  mkdirSync(dirname(join(root, rel)), { recursive: true });
  writeFileSync(join(root, rel), text);
};

await invoke('save_v5_law_db_path', { path: sample });
const { check, finish } = await startBrowser();

await check('the stand-in model is verified', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('整理测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-curation-page');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());
  assert.deepEqual(problems, []);
});

await check('知识库整理: prefill, AI draft, preview and commit a card; skip a note', async (page, problems) => {
  await until('the default base bound', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  write(first, note('违约金调整'));
  write(second, note('另一篇'));
  await openRoute(page, info, '/knowledge-base');
  const item = (rel) => page.locator(`[data-testid="kb-curation-item"][data-path="${rel}"]`);
  await until('both notes pending', async () => (await item(first).count()) === 1 && (await item(second).count()) === 1, 30000);

  await item(first).locator('a').click();
  await page.getByTestId('kb-card-prefill').click();
  await until('the prefilled law', async () => (await page.getByTestId('kb-card-law').count()) === 1, 30000);
  assert.equal(await page.getByTestId('kb-card-law').getAttribute('data-found'), 'true');
  assert.match(await page.getByTestId('kb-card-law').textContent(), /《中华人民共和国民法典》第五百八十五条/);
  assert.match(await page.getByTestId('kb-card-model').textContent(), /AI 草拟用：整理测试模型/);

  await page.getByTestId('kb-card-ai').click();
  await until('the drafted points', async () => (await page.getByTestId('kb-card-unplaced').count()) === 1, 60000);
  assert.equal(await field(page, 'kb-card-gist-text-0').inputValue(), '违约金过高可请求调减');
  // A law firm's note: the issuer from the header, no authority to flag.
  assert.match(await page.getByTestId('kb-card-issuer').textContent(), /出处：某某律师事务所（律所或律师）/);
  assert.equal(await page.getByTestId('kb-card-issuer-note').count(), 0);

  await page.getByTestId('kb-card-preview').click();
  await page.getByTestId('kb-card-markdown').waitFor({ timeout: 30000 });
  const markdown = await page.getByTestId('kb-card-markdown').textContent();
  assert.match(markdown, /^---\nkb_level: L2\nwiki_status: curated\ntitle: "违约金调整"\n/);
  assert.match(markdown, /## 要旨\n\n- \*\*参考观点\*\*：违约金过高可请求调减\n/);
  await page.getByTestId('kb-card-commit').click();
  await page.getByTestId('kb-card-done').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('kb-card-done').textContent(), /已写入 wiki\/sources\/违约金调整\.md，原文已标为已整理/);
  assert.equal(readFileSync(join(root, 'wiki/sources/违约金调整.md'), 'utf8'), markdown);
  assert.match(readFileSync(join(root, first), 'utf8'), /^wiki_status: carded$/m);
  await until('the carded note leaves the list', async () => (await item(first).count()) === 0, 15000);

  await item(second).locator('a').click();
  await page.getByTestId('kb-card-skip').click();
  await until('the skipped note leaves the list', async () => (await item(second).count()) === 0, 15000);
  assert.match(readFileSync(join(root, second), 'utf8'), /^wiki_status: skipped$/m);
  assert.ok(!existsSync(join(root, 'wiki/sources/另一篇.md')));
  assert.deepEqual(problems, []);
});

await check('知识库整理: confirm a research note and withdraw it', async (page, problems) => {
  const rel = 'raw/notes/研究笔记-违约金.md';
  const web = 'raw/notes/网文.md';
  // The header the capture writes for a research note.
  write(rel, [
    '---', 'type: Raw Legal Material', 'material_kind: research_note', 'source_label: 研究笔记', 'kb_level: L1',
    'wiki_status: pending_review', 'ingest_source: research_note', 'title: "违约金研究"', 'question: "违约金能否调减"',
    'stance: "未限定"', 'region: "未限定"', 'time_point: "未限定"', 'created_at: 2026-03-01T09:00:00+08:00',
    'content_sha256: 0000000000000000000000000000000000000000000000000000000000000000', 'lawyer_verified: false', '---',
    '# 违约金研究', '', '违约金过分高于造成的损失的，可以请求适当减少。', '',
  ].join('\n'));
  write(web, note('网文'));
  await openRoute(page, info, '/knowledge-base');
  const item = page.locator(`[data-testid="kb-note-item"][data-path="${rel}"]`);
  await until('the research note listed', async () => (await item.count()) === 1, 30000);
  assert.equal(await item.getAttribute('data-verified'), 'false');
  assert.equal(await page.locator(`[data-testid="kb-note-item"][data-path="${web}"]`).count(), 0);
  assert.equal(await page.locator(`[data-testid="kb-curation-item"][data-path="${web}"] [data-testid="kb-note-confirm"]`).count(), 0);
  assert.equal(await page.locator(`[data-testid="kb-curation-item"][data-path="${web}"]`).count(), 1);

  await item.getByTestId('kb-note-confirm').click();
  await item.getByTestId('kb-note-verified').waitFor({ timeout: 15000 });
  const header = readFileSync(join(root, rel), 'utf8');
  assert.match(header, /^lawyer_verified: true$/m);
  const at = header.match(/^verified_at: (.+)$/m);
  assert.ok(at, header);
  assert.match(await item.getByTestId('kb-note-verified').textContent(), /律师已确认 \d{4}-\d{2}-\d{2} \d{2}:\d{2}/);
  assert.ok(header.endsWith('---\n# 违约金研究\n\n违约金过分高于造成的损失的，可以请求适当减少。\n'), header);

  await item.getByTestId('kb-note-unconfirm').click();
  await item.getByTestId('kb-note-confirm').waitFor({ timeout: 15000 });
  const back = readFileSync(join(root, rel), 'utf8');
  assert.match(back, /^lawyer_verified: false$/m);
  assert.doesNotMatch(back, /^verified_at:/m);
  assert.equal(await item.getByTestId('kb-note-verified').count(), 0);
  assert.deepEqual(problems, []);
});

await check('争点标注: the AI draft of an opinion article', async (page, problems) => {
  const rel = 'raw/notes/争点文章.md';
  write(rel, note('争点文章'));
  await openRoute(page, info, '/knowledge-base');
  await until('the article listed', async () =>
    (await page.locator(`[data-testid="kb-recent-item"][data-path="${rel}"]`).count()) === 1, 30000);
  await page.locator(`[data-testid="kb-recent-item"][data-path="${rel}"] a`).click();
  await page.getByTestId('kb-reader').waitFor({ timeout: 15000 });
  await page.getByTestId('kb-reader-annotate').click();
  await page.getByTestId('kb-issue-ai').click();
  await page.getByTestId('kb-issue-lawdb').waitFor({ timeout: 60000 });
  const laws = await page.getByTestId('kb-issue-law').evaluateAll((items) => items.map((i) => [i.dataset.id, i.dataset.check]));
  assert.deepEqual(laws, [['l1', 'verified']]);
  assert.equal(await field(page, 'kb-issue-question').inputValue(), '违约金过高能否调减？');
  assert.deepEqual(problems, []);
});

await finish();
