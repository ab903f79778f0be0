// 设置 → 导出模板 against the real program on a virtual display
// (QM_PAGE_TEST_XVFB): a Word sample LibreOffice writes from a flat ODT is
// chosen in the program's own open dialog (xdotool types its path), the
// review rows show where each value came from, the proposal is saved under
// a name, renamed, updated from a second learning and deleted; a second
// template of the same name and a path no dialog granted are refused with
// the program's own texts. The
// learned look then exports a workbench document (QM_SEED_WORKBENCH_ITEM)
// from the 导出 dialog, which offers it under 我的模板: Word carries the
// learned fonts and footer texts (read by LibreOffice too), PDF stays plain;
// and the case page's 成果 tab exports a report's version in it.
//
//   node export_templates_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
if (!process.env.DISPLAY) {
  console.error('export_templates_pages_test: needs a display (QM_PAGE_TEST_XVFB)');
  process.exit(2);
}
const work = join(process.env.QM_WORK, 'samples');
mkdirSync(work, { recursive: true });

// A4 with 2.54 cm margins, 仿宋 14 pt body in three "第…条" paragraphs.
const flatOdt = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:styles>
  <style:style style:name="Standard" style:family="paragraph">
   <style:paragraph-properties fo:line-height="28pt"/>
   <style:text-properties style:font-name-asian="仿宋" fo:font-size="14pt" style:font-size-asian="14pt"/>
  </style:style>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="2.54cm" fo:margin-bottom="2.54cm" fo:margin-left="2.54cm" fo:margin-right="2.54cm"/></style:page-layout>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/></office:master-styles>
 <office:body><office:text>
  <text:p text:style-name="Standard">第一条 为了规范本所文书，制定本规范。</text:p>
  <text:p text:style-name="Standard">第二条 本规范适用于本所出具的全部文书。</text:p>
  <text:p text:style-name="Standard">第三条 文书应当使用统一格式。</text:p>
 </office:text></office:body>
</office:document>
`;
writeFileSync(join(work, '本所样本.fodt'), flatOdt);
execFileSync('soffice', [`-env:UserInstallation=file://${join(work, 'profile')}`, '--headless', '--convert-to', 'docx',
  '--outdir', work, join(work, '本所样本.fodt')], { stdio: 'ignore' });
const sample = join(work, '本所样本.docx');
// The dialogs get ASCII names: xdotool types a CJK character through a key
// it remaps for the moment, and on the virtual display such characters are
// now and then lost (a save dialog answered "…/词.pdf" for "…/代理词.pdf").
const dialogSample = join(work, 'firm-sample.docx');
copyFileSync(sample, dialogSample);

// The program's file dialogs, answered with a whole path. Keys typed while
// a dialog is still settling can be lost (the open dialog's location field,
// which typing opens, then holds "/mp/…" for "/tmp/…" and Return does
// nothing), so the text is typed, then selected whole and typed again once
// the field has focus.
// The location field's completion list can take a Return; it is pressed
// again while the dialog is still up.
async function answerFileDialog(title, path) {
  const visible = () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  };
  const id = await until(`the dialog ${title}`, visible, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  for (let round = 0; round < 2; round++) {
    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    execFileSync('xdotool', ['type', '--delay', '20', path]);
  }
  for (let attempt = 0; attempt < 4 && visible(); attempt++) {
    execFileSync('xdotool', ['key', 'Return']);
    await until(`the dialog ${title} closed`, () => !visible(), 1500).catch(() => {});
  }
}

// Waits for the page to name the written file; a refusal on the page, or a
// file dialog still up, is what the failure says.
async function written(name, done, refusal, title) {
  const shown = async (l) => ((await l.count()) ? (await l.textContent()).trim() : '');
  try {
    await until(`${name} written`, async () => (await shown(done)).includes(name) || (await shown(refusal)), 120000);
  } catch (err) {
    const up = (() => {
      try {
        execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]);
        return true;
      } catch {
        return false;
      }
    })();
    throw new Error(`${err.message}; the dialog ${title} is ${up ? 'still up' : 'closed'}; the page shows "${await shown(done)}"`);
  }
  const refused = await shown(refusal);
  assert.equal(refused, '', `${name} refused: ${refused}`);
}

const { check, finish } = await startBrowser();

await check('设置 → 导出模板: learned from a chosen sample, reviewed, saved, renamed, updated, deleted', async (page, problems) => {
  await openRoute(page, info, '/settings/export-templates');
  const panel = page.getByTestId('export-templates');
  await panel.getByTestId('export-templates-empty').waitFor({ timeout: 30000 });
  await panel.getByTestId('export-templates-learn').click();
  await answerFileDialog('选择 Word 样本', dialogSample);
  await panel.getByTestId('export-templates-proposal').waitFor({ timeout: 60000 });

  const row = (key) => panel.getByTestId(`review-${key}`);
  assert.equal(await row('page.width').getByTestId('review-value').innerText(), '21.00 厘米');
  assert.equal(await row('page.width').getByTestId('review-source').innerText(), '取自文档');
  assert.equal(await row('page.margin_top').getByTestId('review-value').innerText(), '2.54 厘米');
  assert.equal(await row('numbering.levels.0').getByTestId('review-value').innerText(), '第{1:cjk}条');
  assert.equal(await row('numbering.levels.0').getByTestId('review-source').innerText(), '样本推断 3');
  assert.equal(await row('quote.border_sides').getByTestId('review-source').innerText(), '默认');
  assert.equal(await field(panel, 'export-templates-name').inputValue(), 'firm-sample');

  await field(panel, 'export-templates-description').fill('本所起诉状样式');
  await panel.getByTestId('export-templates-save').click();
  await panel.getByTestId('export-templates-note').waitFor({ timeout: 15000 });
  await panel.getByTestId('saved-firm-sample').waitFor();
  const listed = await invoke('list_export_templates');
  assert.equal(listed.length, 1);
  assert.ok(listed[0].id.startsWith('custom:'));
  assert.equal(listed[0].description, '本所起诉状样式');
  assert.equal(listed[0].source_file_name, 'firm-sample.docx');
  assert.equal(listed[0].profile.has_trusted_header, false);
  assert.equal(listed[0].profile.schema_version, 2);

  // The same name again, and a path no dialog granted.
  await assert.rejects(invoke('save_export_template', { name: ' firm-sample ', profile: listed[0].profile }),
    /保存自定义导出模板失败：模板名称已存在/);
  await assert.rejects(invoke('learn_export_template', { path: join(work, '本所样本.fodt') }),
    /「本所样本.fodt」不是拖入窗口的文件，不能读取/);

  const saved = panel.getByTestId('saved-firm-sample');
  await field(saved, 'saved-rename-name').fill('律所模板');
  await saved.getByTestId('saved-rename').click();
  await panel.getByTestId('saved-律所模板').waitFor({ timeout: 15000 });

  // A sample learned again replaces the saved look and its description; the
  // name and the first sample's file name stay.
  await panel.getByTestId('export-templates-learn').click();
  await answerFileDialog('选择 Word 样本', dialogSample);
  await panel.getByTestId('export-templates-proposal').waitFor({ timeout: 60000 });
  await field(panel, 'export-templates-description').fill('更新后的样式');
  await panel.getByTestId('saved-律所模板').getByTestId('saved-update').click();
  await until('the update noted', async () => (await panel.getByTestId('export-templates-note').count())
    && (await panel.getByTestId('export-templates-note').innerText()).includes('已用新样本更新「律所模板」。'), 15000);
  assert.equal(await panel.getByTestId('export-templates-proposal').count(), 0);
  const updated = await invoke('list_export_templates');
  assert.equal(updated.length, 1);
  assert.equal(updated[0].id, listed[0].id);
  assert.equal(updated[0].name, '律所模板');
  assert.equal(updated[0].description, '更新后的样式');
  assert.equal(updated[0].source_file_name, 'firm-sample.docx');

  await panel.getByTestId('saved-律所模板').getByTestId('saved-delete').click();
  await panel.getByTestId('export-templates-empty').waitFor({ timeout: 15000 });
  assert.deepEqual(await invoke('list_export_templates'), []);
  assert.deepEqual(problems, []);
});

// A look as learning proposes it: 黑体 16 pt headings, 仿宋 14 pt body at
// exact 28 pt, "第 X 页 共 Y 页" in the footer, the presentation layer on.
const role = (east_asia, ascii, half_point, bold, alignment) => ({ east_asia, ascii, half_point, bold, alignment });
const spacing = { before: 0, after: 0, line: { Multiple: 240 }, keep_next: false };
const firmLook = {
  schema_version: 2, page_width: 11906, page_height: 16838,
  margin_top: 1440, margin_right: 1440, margin_bottom: 1440, margin_left: 1440,
  roles: [role('黑体', 'SimHei', 44, true, 'Center'), role('黑体', 'SimHei', 32, true, 'Left'),
    role('楷体', 'KaiTi', 30, true, 'Left'), role('仿宋', 'FangSong', 28, true, 'Left'),
    role('仿宋', 'FangSong', 28, false, 'Justify')],
  paragraph_spacing: [spacing, spacing, spacing, spacing, spacing],
  body_line_spacing: { Exact: 560 }, first_line_indent_chars: 2, body_alignment: 'Justify',
  page_number: { before_page: '第 ', after_page: ' 页 共 ', before_total: '', after_total: ' 页', include_total: true },
  has_trusted_header: false, presentation: {},
  promote_leading_heading_to_title: false, indent_first_line_by_role_size: false,
  merge_leading_summary_phrase: false, court_closing_layout: false,
};

await check('导出: the saved template offered under 我的模板; Word in the learned look, PDF plain', async (page, problems) => {
  const saved = await invoke('save_export_template', { name: '本所样本', profile: firmLook });
  const created = await invoke('create_ai_workspace_v5', { title: '张三诉李四', kind: 'writing' });
  const body = '# 代理词\n\n## 一、事实\n\n被告拖欠货款。\n\n## 二、理由\n\n证据充分。\n';
  execFileSync(process.env.QM_SEED_WORKBENCH_ITEM, [info.dataRoot, created.workspaceId, 'document', '代理词', body]);
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '代理词' }).click();
  await page.getByTestId('document-export').click();
  const dialog = page.getByTestId('export-dialog');
  await dialog.waitFor({ timeout: 15000 });
  const out = join(process.env.QM_WORK, 'exports');
  mkdirSync(out, { recursive: true });
  const exportAs = async (name) => {
    await dialog.getByTestId('export-template').click();
    const option = page.locator(`.el-select-dropdown__item[data-testid="export-template-${saved.id}"]:visible`);
    assert.equal((await option.textContent()).trim(), '我的模板 · 本所样本');
    await option.click();
    await dialog.getByTestId('export-run').click();
    const path = join(out, name);
    await answerFileDialog('导出文稿', path);
    await written(name, dialog.getByTestId('export-done'), dialog.getByTestId('export-error'), '导出文稿');
    return path;
  };

  await dialog.getByTestId('export-format-docx').click();
  const word = await exportAs('brief.docx');
  const part = (name) => execFileSync('unzip', ['-p', word, name]).toString();
  // The body runs in 仿宋 14 pt, the heading styles in 黑体, the footer's texts.
  const document = part('word/document.xml');
  const run = document.match(/<w:r><w:rPr>(?:(?!<\/w:r>).)*被告拖欠货款。/)?.[0] ?? document.slice(-1500);
  assert.ok(run.includes('w:eastAsia="仿宋"') && run.includes('<w:sz w:val="28"/>'), run);
  const heading = part('word/styles.xml').match(/<w:style [^>]*w:styleId="Heading1">.*?<\/w:style>/)[0];
  assert.ok(heading.includes('w:eastAsia="黑体"') && heading.includes('<w:sz w:val="32"/>'), heading);
  const footer = part('word/footer1.xml');
  for (const text of ['>第 <', '> 页 共 <', '> 页<']) assert.ok(footer.includes(text), footer);
  execFileSync('soffice', [`-env:UserInstallation=file://${join(out, 'lo-profile')}`, '--headless', '--convert-to',
    'txt:Text (encoded):UTF8', '--outdir', out, word], { stdio: 'ignore' });
  assert.match(readFileSync(join(out, 'brief.txt')).toString().replace(/\s/g, ''), /被告拖欠货款。/);

  await dialog.getByTestId('export-format-pdf').click();
  const pdf = await exportAs('brief.pdf');
  assert.equal(readFileSync(pdf).subarray(0, 5).toString(), '%PDF-');
  assert.match(execFileSync('pdftotext', [pdf, '-']).toString().replace(/\s/g, ''), /证据充分。/);
  assert.deepEqual(problems, []);
});

await check('成果 → 导出: a report version as Word in the saved look and as the default web page', async (page, problems) => {
  const folder = join(process.env.QM_WORK, '钱七诉孙八租赁合同纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '案情摘要.txt'), '原告钱七出租房屋给被告孙八，被告拖欠租金三个月。');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  const workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  execFileSync(process.env.QM_SEED_WORKBENCH_ITEM,
    [info.dataRoot, workspaceId, 'document', '代理意见', '# 代理意见\n\n## 一、事实\n\n被告拖欠租金三个月。\n']);
  const look = (await invoke('list_export_templates')).find((t) => t.name === '本所样本');
  assert.ok(look, 'the saved look is listed');

  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: /成果/ }).click();
  const report = page.getByTestId('case-report').filter({ hasText: '代理意见' });
  await report.waitFor({ timeout: 15000 });
  await report.getByTestId('report-export').click();
  const form = report.getByTestId('report-export-form');
  await form.waitFor();
  const out = join(process.env.QM_WORK, 'reports');
  mkdirSync(out, { recursive: true });
  const exportAs = async (format, template, name) => {
    await form.getByTestId(`report-export-format-${format}`).click();
    await form.getByTestId('report-export-template').click();
    await page.locator(`.el-select-dropdown__item[data-testid="report-export-template-${template}"]:visible`).click();
    await form.getByTestId('report-export-run').click();
    const path = join(out, name);
    await answerFileDialog('导出报告', path);
    await written(name, report.getByTestId('report-export-done'), page.getByTestId('report-error'), '导出报告');
    return path;
  };
  const word = await exportAs('docx', look.id, 'opinion.docx');
  const part = (name) => execFileSync('unzip', ['-p', word, name]).toString();
  assert.match(part('word/document.xml'), /被告拖欠租金三个月。/);
  assert.ok(part('word/footer1.xml').includes('> 页 共 <'));
  const web = await exportAs('html', 'default', 'opinion.html');
  assert.match(readFileSync(web).toString(), /被告拖欠租金三个月。/);
  assert.equal(await page.getByTestId('report-error').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
