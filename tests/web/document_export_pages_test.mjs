// The document editor's 导出 dialog and 设置 → 导出抬头 against the real
// program on a virtual display (QM_PAGE_TEST_XVFB): the letterhead saved
// with a logo and read back after a reload, a <script> in a field kept as
// text; then a document filed by the small fixture program
// (QM_SEED_WORKBENCH_ITEM) exported as design:T1 and design:T2 PDFs at the
// place the program's own save dialog answers (xdotool types the path into
// it), their texts read with pdftotext and the cover's logo with pdfimages;
// the T2 family and the complaint layout as Word, read back by LibreOffice;
// a built-in Word look writes its package; web pages in both sheets
// opened in Chromium, a model-written <script> shown and never run; the
// logo cleared.
//
//   node document_export_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
if (!seedProgram || !process.env.DISPLAY) {
  console.error('document_export_pages_test: needs QM_SEED_WORKBENCH_ITEM and a display (QM_PAGE_TEST_XVFB)');
  process.exit(2);
}
const out = join(process.env.QM_WORK, 'exports');
mkdirSync(out, { recursive: true });

// A 1×1 PNG the typesetter decodes.
const logoPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const address = '某市某路 1 号<script>window.__pwned = 1</script>';

const pdfText = (path) => execFileSync('pdftotext', [path, '-']).toString().replace(/ /g, '');

// The program's save dialog: its name field takes the whole path.
async function answerSaveDialog(path) {
  const id = await until('the save dialog', () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^导出文稿$']).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  }, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  execFileSync('xdotool', ['key', 'Return']);
}

const { check, finish } = await startBrowser();

await check('设置 → 导出抬头: saved with a logo, shown when opened again, a <script> stays text', async (page, problems) => {
  await openRoute(page, info, '/settings/export-identity');
  const panel = page.getByTestId('export-identity');
  await panel.getByTestId('identity-no-logo').waitFor({ timeout: 30000 });
  await panel.getByTestId('identity-firm_name-fill').click();
  await field(panel, 'identity-firm_name-value').fill('某某律师事务所');
  await panel.getByTestId('identity-address-fill').click();
  await field(panel, 'identity-address-value').fill(address);
  await panel.getByTestId('identity-phone-blank').click();
  await panel.getByTestId('identity-date-arabic').click();
  await panel.getByTestId('export-identity-save').click();
  await panel.getByTestId('export-identity-note').waitFor({ timeout: 15000 });
  await panel.getByTestId('identity-logo-file').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: logoPng });
  await panel.getByTestId('identity-logo').waitFor({ timeout: 15000 });

  await openRoute(page, info, '/settings/export-identity');
  await panel.getByTestId('identity-logo').waitFor({ timeout: 30000 });
  assert.equal(await field(panel, 'identity-firm_name-value').inputValue(), '某某律师事务所');
  assert.equal(await field(panel, 'identity-address-value').inputValue(), address);
  const checked = (id) => panel.getByTestId(id).evaluate((el) => el.classList.contains('is-active'));
  assert.equal(await checked('identity-phone-blank'), true);
  assert.equal(await checked('identity-date-arabic'), true);
  assert.equal(await checked('identity-bar_no-hidden'), true);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await panel.locator('script').count(), 0);
  const stored = await invoke('load_export_identity');
  assert.equal(stored.identity.address.value, address);
  assert.equal(stored.identity.logo_file, 'logo.png');
  assert.deepEqual(problems, []);
});

await check('导出: design:T1 and design:T2 PDFs where the save dialog answered; T2 and 起诉状 as Word; a Word look writes its package', async (page, problems) => {
  const created = await invoke('create_ai_workspace_v5', { title: '张三诉李四', kind: 'writing' });
  const body = '# 民事起诉状\n\n案号：（2026）粤0000民初0000号\n\n起诉人（原告）：张三\n\n## 一、诉讼请求\n\n判令被告支付货款。\n';
  execFileSync(seedProgram, [info.dataRoot, created.workspaceId, 'document', '民事起诉状', body]);
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '民事起诉状' }).click();
  await page.getByTestId('document-export').click();
  const dialog = page.getByTestId('export-dialog');
  await dialog.waitFor({ timeout: 15000 });

  const exportAs = async (template, name) => {
    await dialog.getByTestId('export-template').click();
    await page.locator(`.el-select-dropdown__item[data-testid="export-template-${template}"]`).click();
    await dialog.getByTestId('export-run').click();
    const path = join(out, name);
    await answerSaveDialog(path);
    const done = dialog.getByTestId('export-done');
    await until(`${name} written`, async () => (await done.count()) && (await done.textContent()).includes(name), 120000);
    assert.equal((await done.locator('.el-alert__title').textContent()).trim(), `已导出到 ${path}`);
    return path;
  };

  await dialog.getByTestId('export-format-pdf').click();
  const t1 = await exportAs('design:T1', 't1.pdf');
  assert.match(pdfText(t1), /（2026）粤0000民初0000号-提交人：原告/);

  const t2 = await exportAs('design:T2', 't2.pdf');
  const text = pdfText(t2);
  const cover = text.slice(0, text.indexOf('\f')).replace(/\s/g, '');
  assert.match(cover, /某某律师事务所/);
  assert.ok(cover.includes('某市某路1号<script>window.__pwned=1</script>'), cover);
  assert.match(execFileSync('pdfimages', ['-list', t2]).toString(), / image /);

  // Word in a family's design and in a document kind's layout: LibreOffice
  // reads the body (and the T2 cover's firm) from each package.
  await dialog.getByTestId('export-format-docx').click();
  const wordText = (path) => {
    execFileSync('soffice', [`-env:UserInstallation=file://${join(out, 'lo-profile')}`, '--headless', '--convert-to',
      'txt:Text (encoded):UTF8', '--outdir', out, path]);
    return readFileSync(path.replace(/\.docx$/, '.txt')).toString().replace(/\s/g, '');
  };
  const t2Word = wordText(await exportAs('design:T2', 't2.docx'));
  assert.match(t2Word, /某某律师事务所/);
  assert.match(t2Word, /判令被告支付货款。/);
  const complaint = await exportAs('legal:complaint', 'complaint.docx');
  assert.match(execFileSync('unzip', ['-p', complaint, 'word/document.xml']).toString(), /<w:pgSz /);
  assert.match(wordText(complaint), /判令被告支付货款。/);
  // A built-in Word look writes the package.
  const word = await exportAs('legal_filing', 'filing.docx');
  assert.equal(readFileSync(word).subarray(0, 2).toString(), 'PK');
  assert.deepEqual(problems, []);
});

await check('导出: web pages in the reading and letter sheets show a model-written <script> as text and run nothing', async (page, problems) => {
  const created = await invoke('create_ai_workspace_v5', { title: '意见书网页', kind: 'writing' });
  const body = '# 法律意见书\n\n<script>window.__pwned = 2</script>\n\n'
    + '结论：<u>可以签约</u>，但<img src="x" onerror="window.__pwned = 3">须补充担保。\n';
  execFileSync(seedProgram, [info.dataRoot, created.workspaceId, 'document', '法律意见书', body]);
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '法律意见书' }).click();
  await page.getByTestId('document-export').click();
  const dialog = page.getByTestId('export-dialog');
  await dialog.waitFor({ timeout: 15000 });
  await dialog.getByTestId('export-format-html').click();

  const opened = page.context();
  for (const [template, name, letterhead] of [['plain', 'reading.html', 0], ['opinion_letter', 'letter.html', 1]]) {
    await dialog.getByTestId('export-template').click();
    await page.locator(`.el-select-dropdown__item[data-testid="export-template-${template}"]`).click();
    await dialog.getByTestId('export-run').click();
    const path = join(out, name);
    await answerSaveDialog(path);
    const done = dialog.getByTestId('export-done');
    await until(`${name} written`, async () => (await done.count()) && (await done.textContent()).includes(name), 60000);

    const view = await opened.newPage();
    const viewProblems = [];
    view.on('pageerror', (err) => viewProblems.push(err.message));
    await view.goto(`file://${path}`);
    await view.waitForLoadState('load');
    assert.equal(await view.evaluate(() => window.__pwned), undefined, name);
    assert.equal(await view.locator('main script, main img').count(), 0, name);
    const shown = await view.locator('main').textContent();
    assert.ok(shown.includes('<script>window.__pwned = 2</script>'), shown);
    assert.ok(shown.includes('onerror="window.__pwned = 3"'), shown);
    assert.equal(await view.locator('main u').textContent(), '可以签约');
    assert.equal(await view.locator('header.letterhead').count(), letterhead, name);
    assert.deepEqual(viewProblems, []);
    await view.close();
  }
  assert.deepEqual(problems, []);
});

await check('设置 → 导出抬头: the logo cleared stays cleared when opened again', async (page, problems) => {
  await openRoute(page, info, '/settings/export-identity');
  const panel = page.getByTestId('export-identity');
  await panel.getByTestId('identity-logo-clear').click();
  await panel.getByTestId('identity-no-logo').waitFor({ timeout: 15000 });
  await openRoute(page, info, '/settings/export-identity');
  await panel.getByTestId('identity-no-logo').waitFor({ timeout: 30000 });
  assert.equal(await field(panel, 'identity-firm_name-value').inputValue(), '某某律师事务所');
  assert.equal((await invoke('load_export_identity')).logo_png_base64, null);
  assert.deepEqual(problems, []);
});

await finish();
