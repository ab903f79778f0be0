// 首页 and 日历 against the real program: a case imported through the path
// field shows on the case board and the 案件 list; entries of the lawyer's
// own added on 日历 (one personal with a time and a note, one renewal of the
// case) show on the calendar and among 首页's reminders; the renewal is
// completed with one click on 首页 and leaves both; the personal entry is
// completed on 日历; a bad time is refused with the program's sentence.
//
//   node home_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, invoker, importThroughPage, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '庚公司诉辛公司买卖合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告庚公司，被告辛公司，请求支付货款五万元。');

// A day key in Asia/Shanghai, `days` after today.
function shanghaiDay(days) {
  const t = new Date(Date.now() + days * 86400000);
  return new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit' }).format(t);
}
const inThree = shanghaiDay(3);
const inFive = shanghaiDay(5);
let caseId = '';

const { check, finish } = await startBrowser();
const reminder = (page, title) => page.locator('[data-test="reminder"]').filter({ hasText: title });
// The text field of an input component, wherever the component puts the attribute.
const textField = (page, id) => page.locator(`input[data-test="${id}"], [data-test="${id}"] input`).first();
const calendarEvent = (page, title) => page.locator('[data-test="calendar-event"]').filter({ hasText: title });

await check('an imported case is on the case board and the case list', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  await openRoute(page, info, '/home');
  const card = page.locator(`[data-test="board-card"][data-case-id="${caseId}"]`);
  await card.waitFor({ timeout: 30000 });
  assert.match(await card.textContent(), /庚公司诉辛公司买卖合同纠纷/);
  assert.match(await card.locator('[data-test="board-hearing"]').textContent(), /暂无开庭/);
  await page.locator('[data-nav="cases"]').click();
  await page.locator(`.case-row[data-case-id="${caseId}"]`).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check("日历: the lawyer's own entries are added and listed by day; a bad time is refused", async (page, problems) => {
  await openRoute(page, info, '/calendar');
  await page.locator('[data-page="calendar"]').waitFor();
  await textField(page, 'calendar-title').fill('提交证据目录');
  await page.locator('[data-test="calendar-date"]').fill(inThree);
  await page.locator('[data-test="calendar-time"]').fill('09:30');
  await textField(page, 'calendar-note').fill('带原件');
  await page.locator('[data-test="calendar-add"]').click();
  const entry = calendarEvent(page, '提交证据目录');
  await entry.waitFor({ timeout: 30000 });
  assert.match(await entry.textContent(), /09:30/);
  assert.equal((await entry.locator('[data-test="calendar-event-note"]').textContent()).trim(), '带原件');
  assert.equal(await page.locator(`[data-test="calendar-day"][data-date="${inThree}"]`).count(), 1);

  // The renewal of the case goes in through the same command the form uses.
  await invoke('create_manual_calendar_reminder_v5', {
    input: { title: '续封房产', date: inFive, kind: 'preservation_renewal', caseId },
  });
  const refused = await invoke('create_manual_calendar_reminder_v5', {
    input: { title: '开会', date: inFive, time: '9点', kind: 'reminder' },
  }).then(() => null, (err) => err.message);
  assert.match(refused, /事项时间不是有效的 HH:MM/);
  await openRoute(page, info, '/calendar');
  await calendarEvent(page, '续封房产').waitFor({ timeout: 30000 });
  assert.equal(await calendarEvent(page, '开会').count(), 0);
  assert.deepEqual(problems, []);
});

await check('首页: the reminders; a renewal is completed with one click', async (page, problems) => {
  await openRoute(page, info, '/home');
  const renewal = reminder(page, '续封房产');
  await renewal.waitFor({ timeout: 30000 });
  const personal = reminder(page, '提交证据目录');
  await personal.waitFor();
  assert.match(await personal.textContent(), /个人事项/);
  assert.match(await personal.textContent(), /3 天后/);
  assert.equal(await personal.locator('[data-test="reminder-complete"]').count(), 0, 'a plain reminder is not completed here');
  assert.match(await renewal.textContent(), /庚公司诉辛公司买卖合同纠纷/);
  assert.equal(await page.locator('[data-test="home-event"]').filter({ hasText: '提交证据目录' }).count(), 1);

  await renewal.locator('[data-test="reminder-complete"]').click();
  await until('the renewal left the reminders', async () => (await reminder(page, '续封房产').count()) === 0, 30000);
  const feed = await invoke('list_reminder_feed_v5');
  assert.equal(feed.state, 'ready');
  assert.ok(!feed.items.some((i) => i.title === '续封房产'));
  assert.deepEqual(problems, []);
});

await check('日历: the completed renewal is gone; the personal entry is completed here', async (page, problems) => {
  await openRoute(page, info, '/calendar');
  const entry = calendarEvent(page, '提交证据目录');
  await entry.waitFor({ timeout: 30000 });
  assert.equal(await calendarEvent(page, '续封房产').count(), 0);
  await entry.locator('[data-test="calendar-complete"]').click();
  await until('the entry left the calendar', async () => (await calendarEvent(page, '提交证据目录').count()) === 0, 30000);
  const calendar = await invoke('list_home_calendar_events_v5');
  assert.equal(calendar.projectionVersion, 1);
  assert.ok(!calendar.items.some((e) => e.manualReminderId));
  assert.deepEqual(problems, []);
});

await finish();
