// 尽调 against the real program on a fresh home: a project opened from the
// create dialog (a blank name refused with the page's words, the typed
// input kept, the padded name trimmed), its data room indexed by the real
// worker into one card per material, the filter chips with their counts, the stop of a finished index refused, and a rescan that
// counts the added file and queues a new round.
//
//   node diligence_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司数据室');
mkdirSync(folder, { recursive: true });
const licence = '营业执照：甲公司，统一社会信用代码 91310000000000000X，注册资本一千万元。';
writeFileSync(join(folder, '营业执照.txt'), licence);
writeFileSync(join(folder, '公司章程.txt'), '公司章程：股东会是公司的权力机构，董事会对股东会负责。');
writeFileSync(join(folder, '采购合同.txt'), '甲公司与乙公司签订采购合同，约定采购金额为人民币五百万元。');

const { check, finish } = await startBrowser();
let projectId = '';

await check('尽调: the create dialog refuses a blank name and opens the project', async (page, problems) => {
  await openRoute(page, info, '/diligence');
  await page.getByTestId('diligence-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('diligence-new').click();
  await field(page, 'create-target').fill('   ');
  await field(page, 'create-folder').fill(folder);
  await page.getByTestId('create-submit').click();
  await page.getByTestId('create-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('create-error').textContent(), /目标公司名称不能为空/);
  assert.equal(await field(page, 'create-folder').inputValue(), folder, 'the form keeps the folder');

  await field(page, 'create-target').fill('  甲公司  ');
  await page.getByTestId('create-submit').click();
  await page.getByTestId('diligence-project').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('project-target').textContent()).trim(), '甲公司');
  projectId = page.url().split('/diligence/')[1];
  assert.ok(projectId);
  const listed = await invoke('list_diligence_projects_v5', { includeArchived: false });
  assert.equal(listed.length, 1);
  assert.equal(listed[0].targetName, '甲公司');
  assert.deepEqual(problems, []);
});

await check('尽调: the index runs to its cards, the copies count as a duplicate', async (page, problems) => {
  await until('the index finished', async () => {
    const d = await invoke('get_diligence_project_v5', { projectId });
    return ['succeeded', 'partial', 'failed'].includes(d.processing.state);
  }, 180000);
  await openRoute(page, info, `/diligence/${projectId}`);
  await until('three cards', async () => (await page.getByTestId('card').count()) === 3, 30000);
  assert.equal((await page.getByTestId('cards-total').textContent()).trim(), '3 份');
  assert.equal(await page.getByTestId('chip-duplicateOnly').getAttribute('data-count'), '0');
  // A finished index cannot be stopped.
  assert.equal(await page.getByTestId('processing-stop').isDisabled(), true);
  await assert.rejects(invoke('cancel_diligence_processing_v5', { projectId }), /terminal task cannot transition/);

  // The 部分读取 chip narrows the list to what its count says.
  const partial = await page.getByTestId('chip-partialOnly').getAttribute('data-count');
  await page.getByTestId('chip-partialOnly').click();
  await until('the partial cards', async () => String(await page.getByTestId('card').count()) === partial, 30000);
  assert.deepEqual(problems, []);
});

await check('尽调: a rescan counts the added file and queues a round', async (page, problems) => {
  writeFileSync(join(folder, '股东名册.txt'), '股东名册：张三持股百分之六十，李四持股百分之四十。');
  await openRoute(page, info, `/diligence/${projectId}`);
  await page.getByTestId('processing-rescan').waitFor({ timeout: 30000 });
  await page.getByTestId('processing-rescan').click();
  await page.getByTestId('action-note').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('action-note').textContent(), /重新扫描完成：新增 1 份，修改 0 份，删除 0 份/);
  await until('the fourth card', async () => {
    await openRoute(page, info, `/diligence/${projectId}`);
    await page.getByTestId('cards').waitFor({ timeout: 30000 });
    return (await page.getByTestId('card').count()) === 4;
  }, 180000);
  assert.deepEqual(problems, []);
});

await finish();
