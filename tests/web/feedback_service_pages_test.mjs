// 反馈, 我的反馈 and the start-up failure screen against the real program
// with the feedback back end's stand-in on 127.0.0.1 as its service. A
// second copy of the program runs on a home of this test's own, whose
// service settings point at the stand-in (the settings are read at start):
// 发送 with two screenshots stores the pictures, then the ticket row, and
// 我的反馈 lists it as open; after a maker reply and a restart the
// background sync's first tick brings the unread badge, opening the
// conversation clears it; a follow-up carries the diagnostic; 关闭 hides
// the ticket here only. When the interface cannot load, 发送报告 sends one
// "unhandled" entry with the default description and keeps no Markdown
// copy; on the driver's program, which has no service, it answers the
// configuration text without a saved file.
//
//   node feedback_service_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_PROGRAM: the program; QM_FAKE_FEEDBACK: the stand-in)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { field, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeFeedback } from './fake_feedback_process.mjs';

const driverInfo = runtimeInfo();
const program = process.env.QM_PROGRAM;
const work = process.env.QM_WORK;
if (!program || !work) {
  console.error('feedback_service_pages_test: QM_PROGRAM and QM_WORK are needed');
  process.exit(2);
}
const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(40, 2)]);
const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(40, 3)]);

// The driver's run mark: its clean-up also ends what carries it, should
// this script fail midway.
const marked = { ...process.env, QM_PAGE_TEST_RUN: dirname(work) };

// A copy of the program on `home`.
async function startCopy(home) {
  const xdg = join(home, '.local', 'share');
  mkdirSync(xdg, { recursive: true });
  const dataRoot = join(xdg, 'QuillMark 5', 'data');
  const infoPath = join(dataRoot, 'v5', 'runtime', 'loopback-ipc.json');
  rmSync(infoPath, { force: true });
  const child = spawn(program, ['--loopback-ipc'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...marked, HOME: home, XDG_DATA_HOME: xdg },
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-8000)));
  const info = await until(
    'the program copy listens',
    () => {
      if (child.exitCode !== null) assert.fail(`the program copy ended with ${child.exitCode}: ${stderr}`);
      try {
        return { ...JSON.parse(readFileSync(infoPath, 'utf8')), dataRoot };
      } catch {
        return null;
      }
    },
    90000,
  );
  return {
    info,
    dataRoot,
    async stop() {
      const ended = new Promise((resolve) => (child.exitCode !== null ? resolve(child.exitCode) : child.once('exit', resolve)));
      child.kill('SIGTERM');
      assert.equal(await ended, 0, `the program copy ended badly after SIGTERM: ${stderr}`);
    },
  };
}

// The start-up failure screen: the main shell's code cannot be fetched.
async function openBrokenStart(page, info) {
  await page.route(/\/assets\/router-[^/]*\.js$/, (route) => route.abort());
  await page.goto(`${info.url}#token=${info.token}`);
  await page.getByTestId('startup-failure').waitFor({ timeout: 30000 });
  await page.getByTestId('startup-failure-send').click();
  await until('发送报告 answered', async () => (await page.getByTestId('startup-failure-result').textContent()).trim(), 60000);
  return (await page.getByTestId('startup-failure-result').textContent()).trim();
}

const fake = await startFakeFeedback(work, marked);
const home = join(work, 'configured');
let copy = await startCopy(home);
await copy.stop();
fake.use(copy.dataRoot);
copy = await startCopy(home);
const documents = join(home, 'Documents', 'QuillMark 5', 'feedback');

const { check, finish } = await startBrowser();
let ticketId = '';

await check('反馈: 发送 with two screenshots stores them, then the row; 我的反馈 lists the ticket as open', async (page, problems) => {
  await openRoute(page, copy.info, '/feedback');
  await page.waitForFunction(() => !document.querySelector('[data-testid="feedback-send"]')?.hasAttribute('disabled'), null, { timeout: 60000 });
  await field(page, 'feedback-description').fill('导入案件后列表空白');
  await page.getByTestId('feedback-screenshots').setInputFiles([
    { name: 'a.png', mimeType: 'image/png', buffer: png },
    { name: 'b.jpg', mimeType: 'image/jpeg', buffer: jpeg },
  ]);
  await until('both screenshots picked', async () => (await page.getByTestId('feedback-shot').count()) === 2, 30000);
  await page.getByTestId('feedback-send').click();
  const result = page.getByTestId('feedback-result');
  await result.waitFor({ timeout: 60000 });
  const prefix = /反馈已发送（编号 ([0-9a-f]{8})）/.exec(await result.textContent())?.[1];
  assert.ok(prefix, await result.textContent());

  const state = await fake.state();
  assert.equal(state.reports.length, 1);
  const row = state.reports[0];
  ticketId = row.id;
  assert.ok(ticketId.startsWith(prefix), ticketId);
  assert.deepEqual(state.objects, [`${ticketId}/1.png`, `${ticketId}/2.jpg`]);
  assert.deepEqual(row.screenshots.map((s) => s.storage_path), state.objects);
  assert.equal(row.status, 'open');
  assert.equal(row.description_preview, '导入案件后列表空白');
  const posts = state.requests.filter((r) => r.method === 'POST').map((r) => r.path);
  assert.equal(posts.at(-1), '/rest/v1/feedback_reports', 'the row goes after the pictures');
  assert.ok(!existsSync(documents), 'a sent report keeps no Markdown copy');

  await page.locator('[data-nav="my-feedback"]').click();
  const ticket = page.locator(`[data-testid="feedback-ticket"][data-ticket-id="${ticketId}"]`);
  await ticket.waitFor({ timeout: 30000 });
  assert.equal((await ticket.getByTestId('feedback-ticket-status').textContent()).trim(), '处理中');
  assert.equal(await page.getByTestId('feedback-unread-badge').count(), 0);
  assert.deepEqual(problems, []);
});

await check('我的反馈: a maker reply brings the badge with the first background sync; opening the conversation clears it', async (page, problems) => {
  assert.ok(ticketId, 'the report of the first check');
  await copy.stop();
  await fake.makerReply(ticketId, '已定位，请更新到 5.0.3 后再试。');
  copy = await startCopy(home);
  await openRoute(page, copy.info, '/feedback');
  const badge = page.getByTestId('feedback-unread-badge');
  // The first tick comes 20 s after the start.
  await badge.waitFor({ timeout: 90000 });
  assert.equal((await badge.textContent()).trim(), '1');

  await page.locator('[data-nav="my-feedback"]').click();
  const reply = page.locator('[data-testid="feedback-message"][data-sender="author"]');
  await reply.waitFor({ timeout: 30000 });
  assert.match(await reply.textContent(), /已定位，请更新到 5\.0\.3 后再试。/);
  await badge.waitFor({ state: 'detached', timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('我的反馈: a follow-up with the diagnostic, then 关闭 hides the ticket here only', async (page, problems) => {
  assert.ok(ticketId, 'the report of the first check');
  await openRoute(page, copy.info, '/feedback/tickets');
  const ticket = page.locator(`[data-testid="feedback-ticket"][data-ticket-id="${ticketId}"]`);
  await ticket.waitFor({ timeout: 30000 });
  await field(ticket, 'feedback-reply').fill('更新后仍然空白');
  await ticket.locator('input[type="checkbox"]').check();
  await ticket.getByTestId('feedback-reply-send').click();
  const mine = ticket.locator('[data-testid="feedback-message"][data-sender="user"]');
  await mine.waitFor({ timeout: 60000 });
  assert.match(await mine.textContent(), /更新后仍然空白/);
  assert.match(await mine.textContent(), /附件 1 个/);

  let state = await fake.state();
  const sent = state.messages.filter((m) => m.sender === 'user');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body, '更新后仍然空白');
  assert.deepEqual(sent[0].attachments.map((a) => a.kind), ['diagnostic']);
  assert.equal(state.objects.at(-1), `${ticketId}/messages/${sent[0].id}/diagnostic.md`);

  await ticket.getByTestId('feedback-dismiss').click();
  await ticket.waitFor({ state: 'detached', timeout: 30000 });
  await page.getByTestId('my-feedback-empty').waitFor({ timeout: 30000 });
  state = await fake.state();
  assert.equal(state.reports.length, 1, 'the ticket stays on the service');
  assert.deepEqual(state.requests.filter((r) => !['GET', 'POST', 'HEAD'].includes(r.method)), []);
  assert.deepEqual(problems, []);
});

await check('start-up failure: 发送报告 sends one unhandled entry with the default description and keeps no file', async (page) => {
  const text = await openBrokenStart(page, copy.info);
  const prefix = /报告已发送（编号 ([0-9a-f]{8})）/.exec(text)?.[1];
  assert.ok(prefix, text);
  const state = await fake.state();
  const row = state.reports.find((r) => r.id.startsWith(prefix));
  assert.ok(row, JSON.stringify(state.reports.map((r) => r.id)));
  assert.equal(row.description_preview, '界面加载失败');
  assert.equal('screenshots' in row, false);
  assert.match(row.report_md, /## 用户描述\n\n界面加载失败\n/);
  assert.equal(row.report_md.match(/\*\*\[unhandled\]\*\*/g)?.length, 1, row.report_md);
  assert.equal(row.report_md.match(/\*\*\[(error|warn|unknown)\]\*\*/g), null);
  assert.ok(!existsSync(documents), 'no Markdown copy');
});

await check('start-up failure without a service: the configuration text, no saved file', async (page) => {
  const text = await openBrokenStart(page, driverInfo);
  assert.equal(text, '发送失败：反馈上传未配置:缺少 QUILLMARK_TELEMETRY_URL / KEY');
  const driverHome = join(driverInfo.dataRoot, '..', '..', '..', '..');
  assert.ok(!existsSync(join(driverHome, 'Documents', 'QuillMark 5', 'feedback')), 'no Markdown copy');
  const logs = join(driverInfo.dataRoot, 'logs');
  const logged = () =>
    readdirSync(logs, { withFileTypes: true })
      .filter((e) => e.isFile())
      .some((e) => /\[feedback\] startup_upload_failed .*reason=unclassified/.test(readFileSync(join(logs, e.name), 'utf8')));
  await until('the failure is logged by its summary', logged, 30000);
});

await check('the program copy ends cleanly', async () => {
  await copy.stop();
});
await fake.close();
await finish();
