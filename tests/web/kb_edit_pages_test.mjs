// 知识库 → 编辑条目 against the real program on a fresh home: a verified
// topic page opened from the recent entries, saved (the verification is
// withdrawn, the old text kept as a version), its topics set, a change made
// on disk meanwhile refused with the form kept, a kept version viewed and
// restored, and that restore undone; entries that cannot be edited say so.
//
//   node kb_edit_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const root = join(process.env.HOME, 'Documents', '知识库');
const entry = join(root, 'wiki', 'topics', '合同解除.md');
const original =
  '---\ntitle: 合同解除\nkb_level: L3\nlawyer_verified: true\nverified_at: 2025-03-01T14:30:05+08:00\nissue_topics: ["违约责任"]\n---\n\n# 合同解除\n\n第一段。\n';
const onDisk = () => readFileSync(entry, 'utf8');

const { check, finish } = await startBrowser();

async function openEditor(page) {
  await openRoute(page, info, '/knowledge-base');
  const editor = page.getByTestId('kb-editor');
  await editor.waitFor({ timeout: 30000 });
  return editor;
}

const rows = (page) => page.getByTestId('kb-backup-row');

await check('编辑条目: save, topics, a change made elsewhere, view, restore and undo', async (page, problems) => {
  await until('the default base', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  writeFileSync(entry, original);

  const editor = await openEditor(page);
  await editor.getByTestId('kb-editor-recent-item').filter({ hasText: '合同解除' }).click();
  await page.getByTestId('kb-editor-form').waitFor({ timeout: 15000 });
  assert.equal(await field(page, 'kb-editor-title').inputValue(), '合同解除');
  assert.equal(await field(page, 'kb-editor-body').inputValue(), '第一段。\n', 'the title heading stays out of the form');
  assert.equal(await field(page, 'kb-editor-topics').inputValue(), '违约责任');
  await page.getByTestId('kb-editor-verified').waitFor();
  await page.getByTestId('kb-backups-empty').waitFor();

  // Save a changed body: the verification is withdrawn in the same write.
  await field(page, 'kb-editor-body').fill('第一段（改）。\n');
  await page.getByTestId('kb-editor-dirty').waitFor();
  await page.getByTestId('kb-editor-save').click();
  const notice = page.getByTestId('kb-editor-notice');
  await notice.waitFor({ timeout: 15000 });
  assert.equal(await notice.getAttribute('data-verified-reset'), 'true');
  assert.match(await notice.textContent(), /撤销核验标记/);
  await until('the verified mark gone from the editor', async () => (await page.getByTestId('kb-editor-verified').count()) === 0, 5000);
  let text = onDisk();
  assert.match(text, /^lawyer_verified: false$/m);
  assert.doesNotMatch(text, /verified_at/);
  assert.ok(text.endsWith('# 合同解除\n\n第一段（改）。\n'), text);
  await until('one kept version', async () => (await rows(page).count()) === 1, 10000);

  // Topics: one line of the header changes, no version is kept for it.
  await field(page, 'kb-editor-topics').fill('违约责任，合同解除、 违约责任');
  await page.getByTestId('kb-editor-save-topics').click();
  await until('topics stored', async () => onDisk().includes('issue_topics: ["违约责任","合同解除"]\n'), 10000);
  assert.equal((await notice.textContent()).trim(), '主题已更新。');
  assert.equal(await rows(page).count(), 1);

  // A second save goes through with the hash the topics change answered.
  await field(page, 'kb-editor-body').fill('第二版。\n');
  await page.getByTestId('kb-editor-save').click();
  await until('two kept versions', async () => (await rows(page).count()) === 2, 10000);
  assert.ok(onDisk().endsWith('第二版。\n'));

  // Another program changes the file: the save is refused, nothing written,
  // the form keeps what was typed.
  const theirs = `${onDisk()}别处加的一行。\n`;
  writeFileSync(entry, theirs);
  await field(page, 'kb-editor-body').fill('第三版。\n');
  await page.getByTestId('kb-editor-save').click();
  const error = page.getByTestId('kb-editor-error');
  await error.waitFor({ timeout: 15000 });
  assert.match(await error.textContent(), /被别处改过.*（changed_externally）/);
  assert.equal(onDisk(), theirs);
  assert.equal(await field(page, 'kb-editor-body').inputValue(), '第三版。\n');
  await page.getByTestId('kb-editor-reload').click();
  await until('the form reads the file again', async () => (await field(page, 'kb-editor-body').inputValue()) === '第二版。\n别处加的一行。\n', 10000);

  // The oldest kept version is the first text, verified as it was.
  await rows(page).last().getByTestId('kb-backup-view').click();
  const content = page.getByTestId('kb-backup-content');
  await content.waitFor({ timeout: 10000 });
  assert.equal(await content.textContent(), original);
  await page.getByTestId('kb-backup-dialog-restore').click();
  const box = page.locator('.el-message-box');
  await box.waitFor({ timeout: 10000 });
  assert.match(await box.textContent(), /现在的内容会先另存为历史版本/);
  await box.getByRole('button', { name: '恢复' }).click();
  await until('restored', async () => (await notice.isVisible()) && /已恢复到/.test(await notice.textContent()), 15000);
  assert.equal(await notice.getAttribute('data-verified-reset'), 'true');
  text = onDisk();
  assert.equal(text, original.replace('lawyer_verified: true\n', 'lawyer_verified: false\n').replace(/verified_at: .*\n/, ''));
  assert.equal(await field(page, 'kb-editor-body').inputValue(), '第一段。\n');
  await until('the replaced text kept as the newest version', async () => (await rows(page).count()) === 3, 10000);

  // The restore undone: the newest kept version is what it replaced.
  await rows(page).first().getByTestId('kb-backup-restore').click();
  await box.waitFor({ timeout: 10000 });
  await box.getByRole('button', { name: '恢复' }).click();
  await until('undone', async () => onDisk() === theirs, 15000);
  await until('the form shows it', async () => (await field(page, 'kb-editor-body').inputValue()) === '第二版。\n别处加的一行。\n', 10000);
  assert.deepEqual(problems, []);
});

await check('编辑条目: what cannot be edited says why', async (page, problems) => {
  writeFileSync(join(root, 'wiki', 'sources', '卡片.md'), '---\nsource_path: raw/notes/a.md\n---\n\n要点\n');
  await openEditor(page);
  for (const [path, code] of [['wiki/sources/卡片.md', 'not_editable'], ['../外面.md', 'kb_path_unsafe'], ['wiki/topics/没有.md', 'not_found']]) {
    await field(page, 'kb-editor-path').fill(path);
    await page.getByTestId('kb-editor-open').click();
    await until(`${path}: ${code}`, async () => {
      const error = page.getByTestId('kb-editor-error');
      return (await error.isVisible()) && (await error.textContent()).includes(`（${code}）`);
    }, 10000);
  }
  assert.equal(await page.getByTestId('kb-editor-form').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
