// A case folder of our own making with one sub-folder the program cannot
// read (mode 000): the rest is analysed to its overview, every page names
// the folder in Chinese with why it is unread, 重新分析 goes on, and once the
// folder can be read again 重新扫描文件夹 takes its file in. A system folder
// (/etc) is refused by name.
//
//   node unreadable_folder_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; the harness runs the program without root's
//   override of file permissions, QM_PAGE_TEST_WITHOUT_PERMISSION_OVERRIDE)
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, writePdf, invoker, useOurBox, importThroughPage, addVerifiedProvider, until } from './harness.mjs';
import { realisticOverviewReport, reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const invoke = invoker(info);

// Whether the program under test reads past file permissions (root with its
// override): then a folder of mode 000 is no unreadable folder to it.
function programBypassesPermissions() {
  const mark = `QM_PAGE_TEST_RUN=${dirname(work)}`;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (basename(readlinkSync(`/proc/${pid}/exe`)) !== 'quillmark') continue;
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(mark)) continue;
      const eff = /^CapEff:\s*([0-9a-f]+)$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      // CAP_DAC_OVERRIDE is bit 1, CAP_DAC_READ_SEARCH bit 2.
      return !!eff && (BigInt(`0x${eff[1]}`) & 0b110n) !== 0n;
    } catch {
      // gone, or not ours to read
    }
  }
  assert.fail('the program under test was not found');
}
const bypass = programBypassesPermissions();
if (bypass)
  console.log('unreadable_folder_pages_test: the locked-folder checks are SKIPPED: the program runs as root with its ' +
    'override of file permissions (QM_PAGE_TEST_WITHOUT_PERMISSION_OVERRIDE unset, or no setpriv to drop it), so a ' +
    'folder of mode 000 is readable to it and no folder can be made unreadable');
// The checks of the locked folder, run only where the folder is unreadable to the program.
const lockedCheck = bypass ? async () => {} : (name, body) => check(name, body);

const reporter = reporterAgent({ report: realisticOverviewReport(['起诉状.pdf', '案情摘要.txt', '转账说明.txt']) });
const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-unreadable-folder', respond: (request) => reporter(request) });

const LOCKED = '锁定的文件夹';
const folder = join(work, '张三诉李四借款纠纷（有锁定文件夹）');
mkdirSync(join(folder, '证据'), { recursive: true });
mkdirSync(join(folder, LOCKED), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), ['民事起诉状。原告张三诉称，被告李四于2025年3月向原告借款五万元，至今未还。']);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款五万元，\n约定半年内归还。');
writeFileSync(join(folder, '证据', '转账说明.txt'), '2025年3月2日原告向被告转账五万元。');
writeFileSync(join(folder, LOCKED, '借条.txt'), '今借到张三人民币伍万元整，于2025年12月31日前归还。借款人：李四');
chmodSync(join(folder, LOCKED), 0o000);

const { check, finish } = await startBrowser();
let caseId = '';
const detailOf = () => invoke('load_case_detail_v5', { caseFileId: caseId });
const ended = (d) => ['succeeded', 'partial', 'failed', 'cancelled'].includes(d?.materials?.analysis?.state);
const describe = (d) =>
  JSON.stringify({
    analysis: d?.materials?.analysis && { state: d.materials.analysis.state, lastFailure: d.materials.analysis.lastFailure },
    inventory: d?.materials?.inventory,
    items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.processingState, !!i.documentLinkId]),
  });
const rawCode = /[a-z]+_[a-z_]+/;
const lockedLine = `文件夹「${LOCKED}」无法读取（没有权限）`;
async function openMaterials(page) {
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await page.getByTestId('material-list').waitFor({ timeout: 30000 });
}

await lockedCheck('导入案件: the readable files are analysed and the locked folder is named in Chinese', async (page, problems) => {
  await useOurBox(page, info);
  await addVerifiedProvider(page, info, model.url, 'sk-unreadable-folder');
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const warnings = page.locator('[data-test="import-warnings"]');
  await warnings.waitFor({ timeout: 30000 });
  await page.waitForFunction((line) => (document.querySelector('[data-test="import-warnings"]')?.textContent ?? '').includes(line), lockedLine, { timeout: 30000 });
  const text = await warnings.textContent();
  assert.ok(!rawCode.test(text), text);
  assert.ok(!text.includes('导入提示'), text);

  const d = await until('the analysis ended', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  }, 300000).catch(async (e) => assert.fail(`${e.message}: ${describe(await detailOf())}`));
  assert.equal(d.materials.analysis.state, 'succeeded', describe(d));
  const read = d.materials.items.filter((i) => i.documentLinkId && i.hasDerivedText).map((i) => i.relativePath).sort();
  assert.deepEqual(read, ['起诉状.pdf', '案情摘要.txt', '证据/转账说明.txt'].sort(), describe(d));
  assert.deepEqual(d.materials.inventory.unreadableFolders, [{ relativePath: LOCKED, reason: 'permission_denied' }], describe(d));
  // The import page follows the round to its end.
  await page.waitForFunction(() => document.querySelector('[data-test="analysis-state"]')?.dataset.state === 'succeeded', null, { timeout: 60000 });
  assert.deepEqual(problems, []);
});

await lockedCheck('材料: the locked folder is listed by name with why, and the analysis is not "尚未分析"', async (page, problems) => {
  await openMaterials(page);
  const listed = page.getByTestId('unreadable-folders');
  await listed.waitFor({ timeout: 30000 });
  const row = listed.locator(`[data-folder="${LOCKED}"]`);
  assert.match((await row.textContent()).trim(), new RegExp(`^${lockedLine}`));
  assert.ok(!rawCode.test(await listed.textContent()));
  const coverage = (await page.getByTestId('coverage').textContent()).trim();
  assert.notEqual(coverage, '尚未分析');
  // The report tells that a folder was left out.
  assert.match(coverage, /^分析不完整/);
  await page.locator('[data-material="起诉状.pdf"]').waitFor({ timeout: 30000 });
  assert.equal(await page.locator(`[data-material^="${LOCKED}/"]`).count(), 0);
  assert.deepEqual(problems, []);
});

await lockedCheck('案件页: 重新分析 starts while the folder stays locked', async (page, problems) => {
  await openMaterials(page);
  await page.getByTestId('reanalyze').click();
  const note = page.getByTestId('reanalysis-note');
  await note.waitFor({ timeout: 60000 });
  const title = (await note.locator('.el-alert__title').textContent()).trim();
  assert.ok(!/未能开始|失败/.test(title), title);
  assert.ok(!rawCode.test(await note.textContent()), await note.textContent());
  // The note says the locked folder is not in the round.
  await page.waitForFunction(
    (line) => (document.querySelector('[data-testid="reanalysis-note"]')?.textContent ?? '').includes(line),
    lockedLine,
    { timeout: 30000 },
  );
  await until('the new round ended', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  }, 300000);
  assert.deepEqual(problems, []);
});

await lockedCheck('材料: once the folder can be read, 重新扫描文件夹 takes its file in', async (page, problems) => {
  chmodSync(join(folder, LOCKED), 0o755);
  await openMaterials(page);
  // The list already says the folder can be read now.
  await page.waitForFunction(
    (name) => /现在可以读取了/.test(document.querySelector(`[data-testid="unreadable-folders"] [data-folder="${name}"]`)?.textContent ?? ''),
    LOCKED,
    { timeout: 30000 },
  );
  await page.getByTestId('rescan').click();
  const summary = page.getByTestId('rescan-summary');
  await summary.waitFor({ timeout: 60000 });
  const text = await summary.textContent();
  assert.match(text, /新增 1 份/);
  assert.ok(!rawCode.test(text), text);
  await page.locator(`[data-material="${LOCKED}/借条.txt"]`).waitFor({ timeout: 30000 });
  await page.waitForFunction(() => !document.querySelector('[data-testid="unreadable-folders"]'), null, { timeout: 30000 });
  const d = await detailOf();
  assert.deepEqual(d.materials.inventory.unreadableFolders, [], describe(d));
  assert.deepEqual(problems, []);
});

await check('导入案件: a system folder such as /etc is refused by name, as /proc is', async (page, problems) => {
  for (const path of ['/etc', '/usr/share']) {
    await open(page, '/import');
    await page.fill('[data-test="import-path"]', path);
    await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
    await page.click('[data-test="import-submit"]');
    const error = await page.waitForSelector('[data-test="import-error"]', { timeout: 30000 });
    const top = `/${path.split('/')[1]}`;
    assert.match((await error.textContent()).trim(), new RegExp(`系统自己的文件夹（${top}）.*不能作为案件导入`));
    assert.equal(await page.inputValue('[data-test="import-path"]'), path);
  }
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
