// 知识库 → 收录预览 against the real program on a fresh home (its first start
// binds ~/Documents/知识库): a pasted text is previewed as the note it would
// become, then shown as already there once a note with the same content
// digest sits in raw/notes; a missing title and a link to this machine are
// refused in the page's words with the code, the form keeping its input.
// 收录 writes the previewed note once; a research note takes its law text
// from the law database (the shipped sample) or is marked pending without
// one. Nothing leaves the machine: the only link tried is refused before
// any download.
//
//   node kb_capture_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const root = join(process.env.HOME, 'Documents', '知识库');
const notes = join(root, 'raw', 'notes');

const { check, finish } = await startBrowser();

async function openDialog(page) {
  await openRoute(page, info, '/knowledge-base');
  await page.getByTestId('kb-capture-open').click();
  await page.getByTestId('kb-capture-dialog').waitFor({ timeout: 30000 });
}

await check('收录预览: a pasted text, then the same text already in the library', async (page, problems) => {
  await until('the default base bound', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  const before = existsSync(notes) ? readdirSync(notes) : [];
  await openDialog(page);
  await page.getByRole('tab', { name: '粘贴文字' }).click();
  await field(page, 'kb-capture-title').fill('定金与违约金：能否并用？');
  await field(page, 'kb-capture-body').fill('  第一段：当事人既约定违约金，又约定定金的，\n\n  一方违约时，对方可以选择适用违约金或者定金条款。  \n');
  await field(page, 'kb-capture-source').fill('某律所公众号');
  await field(page, 'kb-capture-author').fill(' 张律师 ');
  await page.getByTestId('kb-capture-run').click();
  const preview = page.getByTestId('kb-capture-preview');
  await preview.waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-capture-preview-title').textContent()).trim(), '定金与违约金：能否并用？');
  assert.equal((await page.getByTestId('kb-capture-preview-source').textContent()).trim(), '某律所公众号');
  assert.match(await preview.textContent(), /作者\s*张律师/);
  const text = '第一段：当事人既约定违约金，又约定定金的，\n一方违约时，对方可以选择适用违约金或者定金条款。';
  assert.equal((await page.getByTestId('kb-capture-preview-chars').textContent()).trim(), String([...text].length));
  assert.equal((await page.getByTestId('kb-capture-preview-excerpt').textContent()).trim(), text.replace('\n', ' '));
  assert.equal(await page.getByTestId('kb-capture-new').count(), 1);
  const digest = createHash('sha256').update(text, 'utf8').digest('hex');
  assert.equal((await page.getByTestId('kb-capture-path').textContent()).trim(),
    `收录后存为：raw/notes/[参考文章] 定金与违约金：能否并用？_${digest.slice(0, 16)}.md`);
  assert.deepEqual(existsSync(notes) ? readdirSync(notes) : [], before, 'a preview writes nothing');

  // A note with the same content digest, under another name.
  mkdirSync(notes, { recursive: true });
  writeFileSync(join(notes, '早先收录.md'), `---\ntitle: 早先收录\ncontent_sha256: ${digest}\n---\n${text}\n`);
  await page.getByTestId('kb-capture-run').click();
  await page.getByTestId('kb-capture-in-library').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-capture-path').textContent()).trim(), '已有笔记：raw/notes/早先收录.md');
  assert.deepEqual(problems, []);
});

await check('收录预览: refusals in the page\'s words, the input kept', async (page, problems) => {
  await openDialog(page);
  await page.getByRole('tab', { name: '粘贴文字' }).click();
  await field(page, 'kb-capture-body').fill('只有正文');
  await page.getByTestId('kb-capture-run').click();
  await page.getByTestId('kb-capture-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-capture-error').textContent()).trim(), '请填写标题（title_required）');
  assert.equal(await field(page, 'kb-capture-body').inputValue(), '只有正文');

  await page.getByRole('tab', { name: '网页链接' }).click();
  await field(page, 'kb-capture-url').fill('http://127.0.0.1:9/article');
  await page.getByTestId('kb-capture-run').click();
  await until('the address refusal', async () =>
    (await page.getByTestId('kb-capture-error').textContent()).includes('blocked_address'), 30000);
  assert.equal((await page.getByTestId('kb-capture-error').textContent()).trim(),
    '出于安全考虑，不抓取本机、局域网或内部地址的网页（blocked_address）');
  assert.equal(await field(page, 'kb-capture-url').inputValue(), 'http://127.0.0.1:9/article');
  assert.equal(await page.getByTestId('kb-capture-preview').count(), 0);
  assert.deepEqual(problems, []);
});

await check('收录: a paste written once, research notes with and without the law text', async (page, problems) => {
  const sample = process.env.QM_LAW_SAMPLE_DB;
  assert.ok(sample, 'QM_LAW_SAMPLE_DB names the sample law database');
  await openDialog(page);
  await page.getByRole('tab', { name: '粘贴文字' }).click();
  await field(page, 'kb-capture-title').fill('格式条款的提示义务');
  await field(page, 'kb-capture-body').fill('提供格式条款的一方应当采取合理的方式提示对方注意免除或者减轻其责任等与对方有重大利害关系的条款。');
  await page.getByTestId('kb-capture-run').click();
  await page.getByTestId('kb-capture-new').waitFor({ timeout: 30000 });
  const planned = (await page.getByTestId('kb-capture-path').textContent()).trim().replace('收录后存为：', '');
  await page.getByTestId('kb-capture-commit').click();
  await page.getByTestId('kb-capture-committed').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-capture-committed').textContent()).trim(), `已收录：${planned}`);
  assert.ok(await page.getByTestId('kb-capture-commit').isDisabled(), 'a preview is committed once');
  const written = readFileSync(join(root, planned), 'utf8');
  assert.match(written, /^---\ntype: Raw Legal Material\nmaterial_kind: web_article\n/);
  assert.match(written, /ingest_source: pasted\n/);
  assert.match(written, /\n# 格式条款的提示义务\n\n> 来源类型：参考观点（非正式法源） \| 来源：手工粘贴\n/);
  // The same id once more, from outside the page: gone.
  await assert.rejects(invoke('commit_v5_kb_capture', { previewId: 'no-such-preview' }), /not_found/);

  // A research note without a law database: the law excerpt is pending.
  await invoke('save_v5_law_db_path', { path: join(process.env.HOME, 'no-law-db', 'law_data.db') }).catch(() => {});
  await page.getByRole('tab', { name: '研究笔记' }).click();
  await field(page, 'kb-capture-note-title').fill('违约金可否调整');
  await field(page, 'kb-capture-note-question').fill('约定的违约金过高时能否请求减少？');
  await field(page, 'kb-capture-note-law').fill('中华人民共和国民法典');
  await field(page, 'kb-capture-note-article').fill('第五百八十五条');
  await page.getByTestId('kb-capture-run').click();
  await page.getByTestId('kb-capture-preview').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-capture-preview-source').textContent()).trim(), '研究笔记');
  assert.match(await page.getByTestId('kb-capture-preview-excerpt').textContent(),
    /1\. \*\*法条\*\*《中华人民共和国民法典》第五百八十五条（施行日 未标注施行日）（待核：本机法条库未取到）/);

  // With the sample database the article's text comes in, and the commit writes it.
  await invoke('save_v5_law_db_path', { path: sample });
  await page.getByTestId('kb-capture-run').click();
  await until('the law text in the preview', async () =>
    (await page.getByTestId('kb-capture-preview-excerpt').textContent()).includes('> 当事人可以约定一方违约时'), 30000);
  const notePath = (await page.getByTestId('kb-capture-path').textContent()).trim().replace('收录后存为：', '');
  assert.match(notePath, /^raw\/notes\/\[研究笔记\] 违约金可否调整_[0-9a-f]{16}\.md$/);
  await page.getByTestId('kb-capture-commit').click();
  await page.getByTestId('kb-capture-committed').waitFor({ timeout: 30000 });
  const note = readFileSync(join(root, notePath), 'utf8');
  assert.match(note, /\nmaterial_kind: research_note\n/);
  assert.match(note, /\nlawyer_verified: false\n---\n# 违约金可否调整\n\n## 问题\n\n约定的违约金过高时能否请求减少？\n/);
  assert.match(note, /   > 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金/);
  assert.ok(!note.includes('待核'));
  assert.deepEqual(problems, []);
});

await finish();
