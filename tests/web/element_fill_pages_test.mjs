// 要素式文书 against the real program: the catalogue opens a form's fill
// page with its schema; the fill's own refusals (too little text, no
// verified model) with the stage it reached; the review form filled by hand
// (a repeated party row, a choice, boxes) and exported to Word where the
// program's save dialog answers (on a virtual display, QM_PAGE_TEST_XVFB),
// whose document part holds the values and the ticked boxes and which
// LibreOffice reads; a path the dialog did not answer is refused and the
// file there kept byte for byte; saving needs a case. A case's page opens
// the catalogue for that case, and its forms open with the case chosen, its
// confirmed parties put in and its materials offered as sources (a folder of
// two files whose first analysis, through our box and the stand-in model
// scripted as the reporter, linked them); opened from the side bar, the form
// takes a case picked from the list.
//
//   node element_fill_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, importThroughPage, invoker, answerSaveDialog, useOurBox, addVerifiedProvider, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { reporterAgent, realisticOverviewReport } from './reporter_agent.mjs';

const info = runtimeInfo();
if (!process.env.DISPLAY) {
  console.error('element_fill_pages_test: needs a display (QM_PAGE_TEST_XVFB)');
  process.exit(2);
}
const out = join(process.env.QM_WORK, 'element-exports');
// Enabled only for the last check: the ones before it show the pages without an AI service.
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-element-fill',
  respond: reporterAgent({ report: realisticOverviewReport(['欠条.txt', '起诉状.txt']) }),
});
mkdirSync(out, { recursive: true });

const { check, finish } = await startBrowser();

async function openForm(page) {
  await openRoute(page, info, '/element-templates');
  await page.getByTestId('element-fill-complaint_private_lending').click();
  await page.getByTestId('fill-title').waitFor({ timeout: 30000 });
}

await check('the catalogue opens the form with its sections and rows', async (page, problems) => {
  await openForm(page);
  assert.equal((await page.getByTestId('fill-title').textContent()).trim(), '民间借贷起诉状');
  assert.equal(await page.locator('[data-section]').count(), 5);
  assert.equal(await page.locator('[data-row]').count(), 38);
  // A party row starts with no instance; a row that is not repeated with one.
  assert.equal(await page.locator('[data-row="plaintiff_natural"] [data-instance]').count(), 0);
  assert.equal(await page.locator('[data-row="claim_1"] [data-instance]').count(), 1);
  assert.deepEqual(problems, []);
});

await check('the fill refuses too little text, then stops at the model gate after reading', async (page, problems) => {
  await openForm(page);
  await page.getByTestId('source-free').click();
  await field(page, 'source-free-text').fill('借款十万元未归还');
  await page.getByTestId('fill-generate').click();
  await page.getByTestId('fill-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('fill-error').locator('.el-alert__title').textContent()).trim(), '案情文本过短，无法进行要素填充');

  await field(page, 'source-free-text').fill('原告张三于2024年1月1日出借被告李四人民币十万元，约定一年后归还，至今未还。');
  await page.getByTestId('fill-generate').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="fill-error"] .el-alert__title')?.textContent.includes('云端大模型'), null, { timeout: 30000 });
  assert.equal((await page.getByTestId('fill-error').locator('.el-alert__title').textContent()).trim(), '请先在设置中配置并验证云端大模型');
  assert.equal(await page.locator('[data-testid="fill-stages"] li.reached').count(), 1);
  assert.match(await page.locator('[data-stage="reading"]').textContent(), /正在整理案情文本/);
  assert.deepEqual(problems, []);
});

await check('the form filled by hand is exported to Word with its values and boxes; saving needs a case', async (page, problems) => {
  await openForm(page);
  const missing = page.getByTestId('fill-missing');
  assert.equal(await missing.count(), 0);
  await page.getByTestId('add-plaintiff_natural').click();
  await page.getByTestId('add-plaintiff_natural').click();
  await missing.waitFor();
  assert.match(await missing.textContent(), /原告（自然人）·姓名/);
  await field(page, 'value-plaintiff_natural-0-姓名').fill('张三 <script>window.__pwned = 1</script>');
  await field(page, 'value-plaintiff_natural-1-姓名').fill('王五');
  assert.equal(await missing.count(), 0);
  await page.getByTestId('value-plaintiff_natural-0-性别').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '女' }).click();
  const boxes = page.getByTestId('value-claim_3-0-选项');
  await boxes.locator('.el-checkbox', { hasText: '是' }).click();
  await boxes.locator('.el-checkbox', { hasText: '解除合同' }).click();
  await field(page, 'value-claim_8-0-内容').fill('100000元');

  const path = join(out, '民间借贷起诉状.docx');
  await page.getByTestId('fill-export').click();
  await answerSaveDialog('导出要素式文书', path);
  await page.getByTestId('fill-notice').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('fill-notice').locator('.el-alert__title').textContent()).trim(), `已导出到 ${path}`);
  assert.ok(existsSync(path));
  const xml = execFileSync('unzip', ['-p', path, 'word/document.xml']).toString();
  assert.ok(xml.includes('张三 &lt;script&gt;window.__pwned = 1&lt;/script&gt;'), 'the value is text in the document');
  assert.ok(xml.includes('王五'));
  assert.ok(xml.includes('100000元'));
  assert.equal((xml.match(/☑/g) || []).length, 3, 'the sex and the two chosen boxes');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // LibreOffice opens it and reads the values.
  execFileSync('soffice', [`-env:UserInstallation=file://${join(process.env.QM_WORK, 'lo-profile')}`, '--headless',
    '--convert-to', 'txt:Text (encoded):UTF8', '--outdir', out, path], { stdio: 'ignore' });
  const read = readFileSync(join(out, '民间借贷起诉状.txt'), 'utf8');
  assert.ok(read.includes('王五') && read.includes('100000元'), read);

  // A path the save dialog did not answer (an existing notes file, a
  // relative name) is refused and nothing is written.
  const notes = join(out, 'notes.txt');
  writeFileSync(notes, '案情笔记');
  const before = readFileSync(notes);
  const invoke = invoker(info);
  for (const outPath of [notes, '起诉状.docx', join(out, '未选定.docx')]) {
    await assert.rejects(invoke('export_element_filled', { templateId: 'complaint_private_lending', filled: { template_id: 'complaint_private_lending', rows: [], missing_required: [] }, outPath }),
      (err) => String(err.message ?? err).includes(`「${outPath}」不是在保存对话框里选定的位置，未写入`), outPath);
  }
  assert.ok(readFileSync(notes).equals(before), 'the notes file is untouched');
  assert.ok(!existsSync(join(out, '未选定.docx')));

  await page.getByTestId('fill-save').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="fill-error"] .el-alert__title')?.textContent.includes('case_id'), null, { timeout: 30000 });
  assert.equal((await page.getByTestId('fill-error').locator('.el-alert__title').textContent()).trim(), '缺少有效 case_id');
  assert.deepEqual(problems, []);
});

await check('an imported case: the form saved into its 要素式文书 folder', async (page, problems) => {
  const folder = join(process.env.QM_WORK, '张三诉李四借款');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '借条.txt'), '今借到张三人民币十万元整，约定2025年1月1日前归还。借款人：李四');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  // Before any AI service nothing is recognised yet: no source has text.
  const listed = await invoker(info)('element_list_case_sources', { caseId });
  assert.ok(Array.isArray(listed));
  assert.ok(listed.every((s) => s.kind !== 'case_material' || !s.hasText || s.name === '借条.txt'), JSON.stringify(listed));

  await openRoute(page, info, `/element-templates/complaint_private_lending?caseId=${caseId}`);
  await page.getByTestId('fill-title').waitFor({ timeout: 30000 });
  // The case has no party the lawyer confirmed yet: the prefill says so and
  // leads to field review.
  await page.getByTestId('fill-prefill').click();
  await page.getByTestId('fill-prefill-note').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('fill-prefill-note').textContent(), /没有可预填的当事人：本案还没有经您确认的当事人/);
  assert.equal(await page.getByTestId('fill-prefill-review').getAttribute('href'), `#/case/${caseId}?review=fields`);
  await page.getByTestId('add-plaintiff_natural').click();
  await field(page, 'value-plaintiff_natural-0-姓名').fill('张三');
  await page.getByTestId('fill-save').click();
  await page.getByTestId('fill-notice').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('fill-notice').textContent(), /已存入本案「要素式文书」：要素式民间借贷起诉状_\d{8}-\d{6}\.docx/);
  const saved = readdirSync(join(folder, '要素式文书'));
  assert.equal(saved.length, 1);
  assert.match(saved[0], /^要素式民间借贷起诉状_\d{8}-\d{6}\.docx$/);
  assert.deepEqual(problems, []);
});

// The case's database, and two parties the lawyer confirmed (a procedure
// and entities active by their status events, as the case records them).
function databaseFile(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = databaseFile(path);
      if (found) return found;
    } else if (entry.name.endsWith('.db')) {
      const n = execFileSync('sqlite3', [path, "SELECT count(*) FROM sqlite_master WHERE name = 'procedure_parties'"]);
      if (n.toString().trim() === '1') return path;
    }
  }
  return null;
}
const sql = (db, text) => execFileSync('sqlite3', [db, text]).toString().trim();
function confirmParties(caseId, parties) {
  const db = databaseFile(info.dataRoot);
  assert.ok(db, 'the case database');
  const space = sql(db, `SELECT data_space_id FROM case_files WHERE id = '${caseId}'`);
  const procedure = randomUUID();
  const status = (type, id) => `INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, ` +
    `operation_id, result_revision, created_at) VALUES ('${randomUUID()}', '${space}', '${caseId}', '${type}', '${id}', 'active', 'op', 1, '2026-01-01');`;
  let text = `INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, case_number_raw, legacy_is_current, ` +
    `lifecycle_state, work_attribution, assertion_status, origin, user_locked, created_operation_id, created_at, updated_at) VALUES ` +
    `('${procedure}', '${space}', '${caseId}', 'trial_first', 'civil', 1, NULL, 1, 'in_progress', 'firm_handled', 'confirmed', 'user', 0, 'op', ` +
    `'2026-01-01', '2026-01-01');` + status('procedure', procedure);
  parties.forEach(([name, role], i) => {
    const entity = randomUUID();
    text += `INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, created_operation_id, created_at) ` +
      `VALUES ('${entity}', '${space}', '${caseId}', 'natural_person', '${name}', 'op', '2026-01-01');` +
      `INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, legal_role, assertion_status, ` +
      `user_locked, created_operation_id, created_at) VALUES ('${randomUUID()}', '${space}', '${caseId}', '${procedure}', '${entity}', ` +
      `'${role}', 'confirmed', 0, 'op', '2026-01-0${i + 1}');` + status('party_entity', entity);
  });
  sql(db, text);
}

await check('a case page opens its forms with the case chosen, its parties put in and its materials offered', async (page, problems) => {
  const folder = join(process.env.QM_WORK, '王五诉赵六借款');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '欠条.txt'), '今欠王五人民币五万元整，2025年6月1日前还清。欠款人：赵六');
  writeFileSync(join(folder, '起诉状.txt'), '民事起诉状。原告王五诉称，被告赵六向原告借款五万元，约定2025年6月1日前还清，至今未还。');
  // The first analysis links the folder's files to the case as its materials.
  await useOurBox(page, info);
  await addVerifiedProvider(page, info, model.url, 'sk-element-fill');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const materials = await until('both files are the case\'s materials, with text', async () => {
    const listed = (await invoker(info)('element_list_case_sources', { caseId })).filter((s) => s.kind === 'case_material');
    return listed.length === 2 && listed.every((s) => s.hasText) ? listed : null;
  }, 240000);
  assert.deepEqual(materials.map((s) => s.name).sort(), ['欠条.txt', '起诉状.txt']);
  confirmParties(caseId, [['王五', '原告'], ['赵六', '被告']]);
  const listed = await invoker(info)('independent_pi_list_linkable_cases', { input: { includeEnded: true } });
  const title = listed.find((c) => (c.caseId ?? c.id) === caseId)?.title;
  assert.ok(title, JSON.stringify(listed));

  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-elements').click();
  await page.waitForFunction((t) => document.querySelector('[data-testid="element-for-case"]')?.textContent.includes(`为本案填写：${t}`),
    title, { timeout: 30000 });
  assert.match(await page.getByTestId('element-for-case').textContent(), new RegExp(`为本案填写：${title}`));
  await page.getByTestId('element-fill-complaint_private_lending').click();
  await page.getByTestId('fill-title').waitFor({ timeout: 30000 });
  // No raw id box: the case is chosen in a list, shown by its title.
  assert.equal(await page.locator('[data-testid="fill-case-id"]').count(), 0);
  assert.ok((await page.getByTestId('fill-case').textContent()).includes(title));
  // Its parties are in the form at once, without a click.
  await page.getByTestId('fill-prefill-note').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('fill-prefill-note').textContent()).trim(), '已预填当事人：王五、赵六。其余栏目请核对补全。');
  assert.equal(await field(page, 'value-plaintiff_natural-0-姓名').inputValue(), '王五');
  // Its materials are what the source picker offers, each to be chosen.
  assert.equal(await page.locator('[data-testid="source-case"] input').isChecked(), true);
  await page.getByTestId('source-pick').click();
  for (const m of materials) {
    const option = page.locator(`.el-select-dropdown__item[data-testid="source-${m.id}"]:visible`);
    await option.waitFor({ timeout: 10000 });
    assert.match(await option.textContent(), new RegExp(`${m.name}\\s*材料`));
    assert.ok(!(await option.getAttribute('class')).includes('is-disabled'), m.name);
  }
  await page.locator(`.el-select-dropdown__item[data-testid="source-${materials[0].id}"]`).click();
  assert.match(await page.getByTestId('source-pick').textContent(), new RegExp(materials[0].name));

  // From the side bar: no case at first, then one picked from the list.
  await openRoute(page, info, '/element-templates');
  assert.equal(await page.getByTestId('element-for-case').count(), 0);
  await page.getByTestId('element-fill-complaint_private_lending').click();
  await page.getByTestId('fill-title').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('fill-prefill').isDisabled(), true);
  await page.getByTestId('fill-case').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: title }).click();
  await page.getByTestId('fill-prefill-note').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('fill-prefill-note').textContent(), /已预填当事人：王五、赵六/);
  assert.equal(await field(page, 'value-defendant_natural-0-姓名').inputValue(), '赵六');
  assert.equal(await page.getByTestId('fill-prefill').isDisabled(), false);
  assert.deepEqual(problems, []);
});

await finish();
