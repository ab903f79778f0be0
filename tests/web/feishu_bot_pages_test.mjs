// 设置 → 内测功能 → 手机联动（飞书） against the real program and its channel
// process, with the Feishu open-platform stand-in on 127.0.0.1: the QR
// registration refused with its reason, the application's App ID and App
// Secret saved (the secret never shown back, nor written to the settings or
// the log), the bot started and connected, the pairing code sent from the
// "phone" and the binding confirmed, the write grant refused without a case
// and then enabled (the phone's first answer completing the bot's
// verification), enabled again with a workspace and a skill, and revoked
// (the phone's next "案件" refused), the daily
// report previewed and sent, and the bot stopped; started again, 重新绑定 ends
// the binding and 更新配对码 replaces the code, an application short of a permission is shown with its
// remedy, and a copy of the program started again brings its bot back.
//
//   node feishu_bot_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_PROGRAM: the program, for the copy)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import {
  addVerifiedProvider,
  importThroughPage,
  openRoute,
  runtimeInfo,
  startBrowser,
  startProgramCopy,
  until,
} from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const fakeProgram = process.env.QM_FAKE_FEISHU;
if (!fakeProgram) {
  console.error('feishu_bot_pages_test: QM_FAKE_FEISHU names no stand-in');
  process.exit(2);
}
const work = process.env.QM_WORK;
mkdirSync(work, { recursive: true });

// The stand-in: one JSON line with its base address, then one answer per request.
const fake = spawn(fakeProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const fakeLines = createInterface({ input: fake.stdout });
const waiting = [];
fakeLines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
const ask = (request) => {
  const answer = new Promise((resolve) => waiting.push(resolve));
  if (request) fake.stdin.write(`${JSON.stringify(request)}\n`);
  return answer;
};
const served = await ask(null);
let eventNo = 0;
const phoneSays = (text) => ask({ op: 'text', event: `ev_${++eventNo}`, openId: 'ou_lawyer000001', chatId: 'oc_chat1', text });
const sends = () => ask({ op: 'sends' });
const grantScopes = (scopes) => ask({ op: 'scopes', scopes });
const fullScopes = ['im:message', 'im:message.p2p_msg:readonly', 'im:resource', 'application:application:self_manage'];

const v5Path = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(v5Path, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), feishu_open_base_url: served.base };
writeFileSync(v5Path, JSON.stringify(v5, null, 2), { mode: 0o600 });

const SECRET = 'test-app-secret';
const runner = await startBrowser();
const el = (page, id) => page.locator(`[data-test="${id}"]`).first();
const shown = (page, id, text) =>
  page.waitForFunction(([i, t]) => document.querySelector(`[data-test="${i}"]`)?.textContent?.includes(t), [id, text], { timeout: 60000 });
const openPanel = async (page, on = info) => {
  await openRoute(page, on, '/settings/beta');
  await el(page, 'bot-status').waitFor({ timeout: 30000 });
};
const connected = (page) =>
  until('the channel connected', async () => ['已连接', '已连接，等待首次收发验证'].includes((await el(page, 'bot-connection').innerText()).trim()), 60000);
const logText = () => {
  const folder = join(info.dataRoot, 'logs');
  return readdirSync(folder).map((f) => readFileSync(join(folder, f), 'utf8')).join('');
};

await runner.check('no 扫码创建 that cannot succeed; 保存 wants the secret', async (page, problems) => {
  await openPanel(page);
  assert.equal(await el(page, 'bot-running').innerText(), '未启动');
  // The application is entered by its App ID and App Secret only.
  assert.equal(await page.locator('[data-test="bot-qr"]').count(), 0);
  assert.equal(await page.getByText('扫码创建').count(), 0);
  await el(page, 'bot-app-id').fill('cli_test_app');
  await el(page, 'bot-register').click();
  await shown(page, 'bot-error', '请填写飞书应用的 App Secret');
  assert.equal((await el(page, 'bot-app').innerText()).trim(), '未填写');
  assert.deepEqual(problems, []);
});

await runner.check('保存 keeps the App ID and sends the secret to the vault only', async (page, problems) => {
  await openPanel(page);
  await el(page, 'bot-app-id').fill('cli_test_app');
  await el(page, 'bot-app-secret').fill(SECRET);
  await el(page, 'bot-register').click();
  await shown(page, 'bot-note', '已保存飞书应用，App Secret 已存入本机凭据库。');
  await shown(page, 'bot-app', 'cli_test_app');
  assert.equal(await el(page, 'bot-app-secret').inputValue(), '');
  // A fresh page shows the id, never the secret.
  await openPanel(page);
  await shown(page, 'bot-app', 'cli_test_app');
  assert.equal(await el(page, 'bot-app-secret').inputValue(), '');
  assert.ok(!(await page.content()).includes(SECRET));
  for (const file of [join(info.dataRoot, 'settings.json'), v5Path]) {
    assert.ok(!readFileSync(file, 'utf8').includes(SECRET), `${file} holds the secret`);
  }
  assert.ok(!logText().includes(SECRET), 'the log holds the secret');
  assert.deepEqual(problems, []);
});

await runner.check('启动 connects the bot; the phone pairs and 确认绑定 binds it', async (page, problems) => {
  await openPanel(page);
  await el(page, 'bot-start').click();
  await shown(page, 'bot-running', '运行中');
  await until('the channel connected', async () => (await el(page, 'bot-connection').innerText()) !== '未连接', 60000);
  const code = (await el(page, 'bot-pairing-code').innerText()).trim();
  assert.match(code, /^\S{4,}$/);
  // Sent again only while the bot has not answered (the long connection may still be opening).
  const answered = () => sends().then((list) => list.find((s) => s.content.includes('配对申请已送达卷宗台桌面端')));
  await until('the pairing request answered', async () => {
    await phoneSays(`绑定 ${code}`);
    await new Promise((r) => setTimeout(r, 2000));
    return answered();
  }, 60000);
  await el(page, 'bot-pending').waitFor({ timeout: 30000 });
  assert.match(await el(page, 'bot-pending').innerText(), /待确认：飞书账号 …000001/);
  await el(page, 'bot-confirm').click();
  await shown(page, 'bot-bound', '已绑定：飞书账号 …000001');
  assert.equal(await el(page, 'bot-pairing-code').count(), 0);
  await shown(page, 'bot-grant-state', '未启用');
  const settings = JSON.parse(readFileSync(join(info.dataRoot, 'settings.json'), 'utf8'));
  assert.equal(settings.feishu_bot_user_receive_id, 'ou_lawyer000001');
  assert.deepEqual(problems, []);
});

const model = await startFakeModelServer({ key: 'sk-feishu-page' });

await runner.check('the write grant: refused without a choice, enabled on a case, revoked', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-feishu-page');
  const folder = join(work, '周九诉吴十借款纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告周九诉被告吴十民间借贷纠纷一案，请求被告返还借款五万元。');
  await importThroughPage(page, info, folder);

  await openPanel(page);
  await el(page, 'bot-grant-cases').waitFor();
  const box = page.locator('[data-test="bot-grant-cases"] input[type="checkbox"]').first();
  await box.waitFor({ timeout: 30000 });
  assert.ok(await el(page, 'bot-grant-enable').isDisabled(), '启用 without the explicit confirmation');
  await el(page, 'bot-grant-confirm-all').check();
  await el(page, 'bot-grant-enable').click();
  await shown(page, 'bot-grant-error', '远程请求参数无效');

  await box.check();
  await page.locator('[data-test="bot-grant-ttl"] input[value="7d"]').check();
  await el(page, 'bot-grant-confirm-all').check();
  await el(page, 'bot-grant-enable').click();
  await shown(page, 'bot-grant-state', '已启用');
  assert.match(await el(page, 'bot-grant-state').innerText(), /案件 1 个/);
  assert.match(await el(page, 'bot-grant-state').innerText(), /付费额度 0/);

  // The phone's first answered message completes the bot's verification.
  const first = (await sends()).length;
  await phoneSays('案件');
  const listing = await until('the listing', async () => (await sends()).slice(first).find((s) => s.receiveId === 'ou_lawyer000001'), 60000);
  assert.ok(!/手机办案权限/.test(listing.content), listing.content);
  await until('the bot verified', async () => (await el(page, 'bot-connection').innerText()).trim() === '已连接', 60000);
  await el(page, 'bot-verified').waitFor({ timeout: 30000 });

  // A workspace and a skill chosen as well, after the grant's own workspace exists.
  await openPanel(page);
  const pick = async (fieldset) => {
    const input = page.locator(`[data-test="${fieldset}"] input[type="checkbox"]`).first();
    await input.waitFor({ timeout: 30000 });
    await input.check();
  };
  await pick('bot-grant-cases');
  await pick('bot-grant-workspaces');
  await pick('bot-grant-skills');
  await el(page, 'bot-grant-confirm-all').check();
  await el(page, 'bot-grant-enable').click();
  await until('the grant with a workspace and a skill', async () => /工作区 1 个，技能 1 个/.test(await el(page, 'bot-grant-state').innerText()), 30000);

  await el(page, 'bot-grant-revoke').click();
  await shown(page, 'bot-grant-state', '未启用');
  const before = (await sends()).length;
  await phoneSays('案件');
  const reply = await until('the reply to 案件', async () => (await sends()).slice(before).find((s) => s.receiveId === 'ou_lawyer000001'), 60000);
  assert.match(reply.content, /手机办案权限/);
  assert.deepEqual(problems, []);
});

await runner.check('每日简报: the time kept, the preview, a send, and after 停止 the refusal', async (page, problems) => {
  await openPanel(page);
  await el(page, 'bot-report-time').fill('07:30');
  await el(page, 'bot-report-time-save').click();
  await shown(page, 'bot-report-note', '每日简报将在 07:30 发送。');
  assert.equal(JSON.parse(readFileSync(join(info.dataRoot, 'settings.json'), 'utf8')).feishu_daily_report_time, '07:30');

  await el(page, 'bot-report-preview').click();
  await shown(page, 'bot-report-preview-text', '由 QuillMark 生成');

  const before = (await sends()).length;
  await el(page, 'bot-report-send').click();
  await shown(page, 'bot-report-note', '简报已发送。');
  const sent = (await sends()).slice(before);
  assert.ok(sent.some((s) => s.content.includes('由 QuillMark 生成')), JSON.stringify(sent));

  await el(page, 'bot-stop').click();
  await shown(page, 'bot-running', '未启动');
  await shown(page, 'bot-note', '机器人已停止');
  assert.equal(JSON.parse(readFileSync(join(info.dataRoot, 'settings.json'), 'utf8')).feishu_bot_auto_start, false);
  await el(page, 'bot-report-send').click();
  await shown(page, 'bot-report-error', '机器人未启动，请在内测功能→手机联动（飞书）中启动机器人。');
  assert.deepEqual(problems, []);
});

await runner.check('重新绑定 ends the binding: a new code, and the phone gets the gate reply', async (page, problems) => {
  await openPanel(page);
  await el(page, 'bot-start').click();
  await shown(page, 'bot-running', '运行中');
  await connected(page);
  await shown(page, 'bot-bound', '已绑定：飞书账号 …000001');
  await el(page, 'bot-reset').click();
  await shown(page, 'bot-note', '已解除绑定，请用新的配对码重新配对。');
  assert.equal(await el(page, 'bot-bound').count(), 0);
  const fresh = (await el(page, 'bot-pairing-code').innerText()).trim();
  assert.match(fresh, /^\S{4,}$/);
  const settings = JSON.parse(readFileSync(join(info.dataRoot, 'settings.json'), 'utf8'));
  assert.equal(settings.feishu_bot_user_receive_id ?? null, null);
  // 更新配对码 replaces the code.
  await el(page, 'bot-renew').click();
  await until('a new pairing code', async () => {
    const now = (await el(page, 'bot-pairing-code').innerText()).trim();
    return /^\S{4,}$/.test(now) && now !== fresh;
  }, 30000);

  const before = (await sends()).length;
  await phoneSays('案件');
  const reply = await until('the reply to 案件', async () => (await sends()).slice(before).find((s) => s.receiveId === 'ou_lawyer000001'), 60000);
  assert.match(reply.content, /此机器人仅响应桌面端已确认绑定的本人账号/);
  await el(page, 'bot-stop').click();
  await shown(page, 'bot-running', '未启动');
  assert.deepEqual(problems, []);
});

await runner.check('an application short of a permission is shown with what to open', async (page, problems) => {
  await grantScopes(['im:message', 'application:application:self_manage']);
  try {
    await openPanel(page);
    await el(page, 'bot-start').click();
    await shown(page, 'bot-connection', '已连接，应用权限不全');
    await shown(page, 'bot-permissions', '应用缺少以下权限：im:message.p2p_msg:readonly');
    await shown(page, 'bot-registration', '权限不全');
    await el(page, 'bot-stop').click();
    await shown(page, 'bot-running', '未启动');
  } finally {
    await grantScopes(fullScopes);
  }
  assert.deepEqual(problems, []);
});

await runner.check('a program started again brings back the bot it left running', async (page, problems) => {
  const home = join(work, 'restart-home');
  let copy = await startProgramCopy(home);
  try {
    const copyV5 = join(copy.info.dataRoot, 'v5', 'settings.json');
    const stored = JSON.parse(readFileSync(copyV5, 'utf8'));
    stored.service_endpoints = { ...(stored.service_endpoints ?? {}), feishu_open_base_url: served.base };
    writeFileSync(copyV5, JSON.stringify(stored, null, 2), { mode: 0o600 });

    await openPanel(page, copy.info);
    await el(page, 'bot-app-id').fill('cli_test_app');
    await el(page, 'bot-app-secret').fill(SECRET);
    await el(page, 'bot-register').click();
    await shown(page, 'bot-note', '已保存飞书应用，App Secret 已存入本机凭据库。');
    await shown(page, 'bot-running', '运行中');
    await connected(page);
    await copy.stop();
    copy = null;

    // Nothing is pressed: the stored application and its auto-start bring it up.
    copy = await startProgramCopy(home);
    await openPanel(page, copy.info);
    await shown(page, 'bot-running', '运行中');
    await connected(page);
    await el(page, 'bot-stop').click();
    await shown(page, 'bot-running', '未启动');
  } finally {
    await copy?.stop();
  }
  assert.deepEqual(problems, []);
});

fake.stdin.end();
await model.close?.();
await runner.finish();
