// The case page's 庭期 and 保全 tabs and 案件记忆导出 against the real
// program: a case imported through the path field, a hearing and a bank
// freeze proposed for it by the timeline promotion (the fixture program
// QM_SEED_TIMELINE_CANDIDATES); the hearing set aside with a blank reason is
// refused with the command's text, then confirmed, cancelled and corrected
// back; the freeze confirmed with its derived term and cancelled, after
// which it offers no correction; the memory file exported and written.
//
//   node schedule_review_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_TIMELINE_CANDIDATES;
if (!seedProgram) {
  console.error('schedule_review_pages_test: QM_SEED_TIMELINE_CANDIDATES names no fixture program');
  process.exit(2);
}

const folder = join(work, '张三诉李四借款合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '传票.txt'), '定于上午九时三十分在本院第三法庭开庭审理张三诉李四借款合同纠纷一案。');
let caseId = '';

// The date in Shanghai `days` from now.
function shanghaiDate(days) {
  const t = new Date(Date.now() + days * 86400000 + 8 * 3600000);
  return t.toISOString().slice(0, 10);
}
const hearingDay = shanghaiDate(10);

const { check, finish } = await startBrowser();

async function openTab(page, name, ready) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name, exact: true }).click();
  await page.getByTestId(ready).waitFor({ timeout: 30000 });
}
async function dialogError(page, id) {
  const alert = page.getByTestId(id);
  await alert.waitFor({ timeout: 30000 });
  return (await alert.locator('.el-alert__title').textContent()).trim();
}
async function submitAndClose(page, dialog, submit) {
  await page.getByTestId(submit).click();
  await page.locator(`[data-testid="${dialog}"]`).waitFor({ state: 'hidden', timeout: 30000 });
}

await check('an imported case with a proposed hearing and freeze', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const out = execFileSync(
    seedProgram,
    [
      info.dataRoot,
      caseId,
      `一审开庭|${hearingDay} 09:30|本院第三法庭|`,
      '冻结被告银行账户|2026-01-05|冻结被告工商银行账户，自2026年1月5日起至2027年1月4日止|',
    ],
    { encoding: 'utf8' },
  );
  assert.deepEqual(JSON.parse(out.trim()).promoted.length, 2, out);
  assert.deepEqual(problems, []);
});

await check('庭期: a refused dismissal, a confirm, a cancel and a correction back', async (page, problems) => {
  await openTab(page, '庭期', 'case-schedule');
  const candidate = page.getByTestId('schedule-candidate');
  await candidate.waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('schedule-candidate-time').textContent()).trim(), `${hearingDay} 09:30`);

  await candidate.getByTestId('schedule-dismiss').click();
  await field(page, 'schedule-form-reason').fill(' ');
  await page.getByTestId('schedule-submit').click();
  assert.equal(await dialogError(page, 'schedule-error'), 'invalid_request: reason 必须为无首尾空白的非空文本');
  assert.equal(await field(page, 'schedule-form-reason').inputValue(), ' ');
  await page.getByTestId('schedule-dialog').getByRole('button', { name: '关闭', exact: true }).click();

  await candidate.getByTestId('schedule-confirm').click();
  await submitAndClose(page, 'schedule-dialog', 'schedule-submit');
  const event = page.getByTestId('schedule-event');
  await event.waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('schedule-candidate').count(), 0);
  assert.equal((await event.getByTestId('schedule-event-status').textContent()).trim(), '已确认');
  assert.equal((await event.getByTestId('schedule-event-time').textContent()).trim(), `${hearingDay} 09:30`);
  assert.match(await event.textContent(), /第 1 版/);

  await event.getByTestId('schedule-cancel').click();
  await field(page, 'schedule-form-reason').fill('法院通知延期');
  await submitAndClose(page, 'schedule-dialog', 'schedule-submit');
  await page.waitForFunction(
    () => document.querySelector('[data-testid="schedule-event-status"]')?.textContent?.trim() === '已取消',
    null,
    { timeout: 30000 },
  );
  assert.equal(await page.getByTestId('schedule-cancel').count(), 0);

  const newDay = shanghaiDate(14);
  await page.getByTestId('schedule-correct-event').click();
  await field(page, 'schedule-form-date').fill(newDay);
  await field(page, 'schedule-form-time').fill('14:00');
  await submitAndClose(page, 'schedule-dialog', 'schedule-submit');
  await page.waitForFunction(
    (t) => document.querySelector('[data-testid="schedule-event-time"]')?.textContent?.trim() === t,
    `${newDay} 14:00`,
    { timeout: 30000 },
  );
  assert.equal((await page.getByTestId('schedule-event-status').textContent()).trim(), '已确认');
  const list = await invoke('list_case_schedule_events_v5', { caseFileId: caseId });
  assert.deepEqual([list.events[0].eventVersion, list.events[0].status], [3, 'confirmed']);
  assert.deepEqual(problems, []);
});

await check('保全: a confirm with its term, a cancel, and no correction after it', async (page, problems) => {
  await openTab(page, '保全', 'case-preservation');
  const candidate = page.getByTestId('preservation-candidate');
  await candidate.waitFor({ timeout: 30000 });
  assert.match(await candidate.textContent(), /银行账户 · 冻结.*2026-01-05 起，1 年，2027-01-04 届满/);
  await candidate.getByTestId('preservation-confirm').click();
  await submitAndClose(page, 'preservation-dialog', 'preservation-submit');
  const measure = page.getByTestId('preservation-measure');
  await measure.waitFor({ timeout: 30000 });
  assert.equal((await measure.getByTestId('preservation-status').textContent()).trim(), '已确认');

  await measure.getByTestId('preservation-cancel').click();
  await page.getByTestId('preservation-submit').click();
  assert.equal(await dialogError(page, 'preservation-error'), 'invalid_request: reason 必须是规范非空文本');
  await field(page, 'preservation-form-reason').fill('保全已解除');
  await submitAndClose(page, 'preservation-dialog', 'preservation-submit');
  await page.waitForFunction(
    () => document.querySelector('[data-testid="preservation-status"]')?.textContent?.trim() === '已取消',
    null,
    { timeout: 30000 },
  );
  assert.equal(await page.getByTestId('preservation-correct-measure').count(), 0);
  assert.deepEqual(problems, []);
});

await check('案件记忆导出 writes the memory file', async (page, problems) => {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('case-memory-open').click();
  await page.getByTestId('case-memory-export').click();
  assert.equal(await dialogError(page, 'case-memory-error'), '保存路径为空');
  const target = join(work, '案件记忆.md');
  writeFileSync(target, '旧的文件');
  await field(page, 'case-memory-path').fill(target);
  await page.getByTestId('case-memory-export').click();
  await page.getByTestId('case-memory-done').waitFor({ timeout: 30000 });
  const text = readFileSync(target, 'utf8');
  assert.match(text, /^# 卷宗台 · 案件记忆导出\n/);
  assert.match(text, /《张三诉李四借款合同纠纷》（登记标题）/);
  assert.ok(text.endsWith('证件号。\n'));
  assert.deepEqual(problems, []);
});

await finish();
