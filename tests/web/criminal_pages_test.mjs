// The case page's 刑事程序 tab against the real program: a criminal case
// shows the tab with its empty record and the view the command answers;
// an unknown case is refused with the command's own text; a civil case has
// no such tab.
//
//   node criminal_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, invoker, importThroughPage } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

function caseFolder(name, file, text) {
  const folder = join(work, name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, file), text);
  return folder;
}
const criminalFolder = caseFolder('张三涉嫌盗窃案', '拘留通知书.txt', '张三因涉嫌盗窃罪，于2026年9月20日被刑事拘留，羁押于某看守所。');
const civilFolder = caseFolder('甲公司诉乙公司买卖合同纠纷', '起诉状.txt', '原告甲公司，被告乙公司。请求判令被告支付货款十万元。');
let criminalId = '';

const { check, finish } = await startBrowser();

await check('a criminal case shows 刑事程序 with its empty record', async (page, problems) => {
  criminalId = await importThroughPage(page, info, criminalFolder, 'criminal');
  assert.ok(criminalId);
  await openRoute(page, info, `/case/${criminalId}`);
  await page.getByRole('tab', { name: '刑事程序' }).click();
  await page.getByTestId('criminal-empty').waitFor({ timeout: 30000 });
  const text = await page.getByTestId('case-criminal').textContent();
  for (const heading of ['诉讼阶段', '强制措施', '羁押期限', '退回补充侦查'])
    assert.ok(text.includes(heading), heading);
  assert.ok(text.includes('暂无强制措施记录。'));

  const view = await invoke('load_case_criminal_stages_v5', { caseFileId: criminalId });
  assert.deepEqual(Object.keys(view), [
    'caseFileId',
    'domainRevision',
    'stageOccurrences',
    'custody',
    'custodyDeadlines',
    'supplementaryInvestigations',
  ]);
  assert.equal(view.caseFileId, criminalId);
  assert.equal(typeof view.domainRevision, 'number');
  assert.deepEqual([view.stageOccurrences, view.custody, view.custodyDeadlines, view.supplementaryInvestigations], [[], [], [], []]);
  await assert.rejects(invoke('load_case_criminal_stages_v5', { caseFileId: 'no-such-case' }), /案件不存在/);
  assert.deepEqual(problems, []);
});

await check('a civil case has no 刑事程序 tab', async (page, problems) => {
  const civilId = await importThroughPage(page, info, civilFolder);
  assert.ok(civilId);
  await openRoute(page, info, `/case/${civilId}`);
  await page.getByRole('tab', { name: '上诉期' }).waitFor({ timeout: 30000 });
  assert.equal(await page.getByRole('tab', { name: '刑事程序' }).count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
