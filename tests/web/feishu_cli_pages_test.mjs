// 设置 → 飞书接入 against the real program on a fresh home, with the stand-in
// of the Feishu command-line tool as the program's tool (set in the settings):
// the status shows where the tool came from and its version; 登录授权 shows
// the link and user code, 取消 ends it with the cancellation text; approved
// in the "browser", the sign-in completes and the status shows the account;
// 重新核验 adds the organisation; 核对当前飞书账号 shows the fingerprint.
//
//   node feishu_cli_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
if (!tool || !state) {
  console.error('QM_FAKE_LARK_CLI and FAKE_LARK_CLI_STATE must name the stand-in and its state folder');
  process.exit(2);
}
rmSync(state, { recursive: true, force: true });
mkdirSync(join(state, 'bases'), { recursive: true });

const settingsPath = join(info.dataRoot, 'settings.json');
const settings = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8') || '{}') : {};
settings.feishu_lark_cli_path = tool;
writeFileSync(settingsPath, JSON.stringify(settings));

const runner = await startBrowser();
const text = (page, id) => page.locator(`[data-test="${id}"]`).first();

await runner.check('status of a tool nobody signed in to', async (page, problems) => {
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-status').waitFor();
  assert.equal(await text(page, 'feishu-source').innerText(), '设置中指定的程序');
  assert.equal(await text(page, 'feishu-version').innerText(), '1.0.98');
  assert.equal(await text(page, 'feishu-app').innerText(), '未创建');
  assert.deepEqual(problems, []);
});

await runner.check('登录授权 shows the link and code; 取消 ends it', async (page) => {
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-status').waitFor();
  await text(page, 'feishu-login-step').click();
  await text(page, 'feishu-setup-code').waitFor();
  assert.equal(await text(page, 'feishu-setup-code').innerText(), 'WXYZ-1234');
  assert.equal(
    await text(page, 'feishu-setup-url').innerText(),
    'https://accounts.feishu.cn/oauth/v1/device/verify?user_code=WXYZ-1234',
  );
  assert.equal(await text(page, 'feishu-setup-step').innerText(), '等待浏览器里完成');
  await text(page, 'feishu-cancel').click();
  await text(page, 'feishu-setup-error').waitFor();
  assert.match(await text(page, 'feishu-setup-error').innerText(), /已取消飞书接入。/);
});

await runner.check('an approved sign-in shows the account, 重新核验 the organisation', async (page, problems) => {
  writeFileSync(join(state, 'approved'), '');
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-status').waitFor();
  await text(page, 'feishu-login-step').click();
  await text(page, 'feishu-setup-note').waitFor();
  assert.match(await text(page, 'feishu-setup-note').innerText(), /飞书登录授权已完成。/);
  await page.waitForFunction(() => document.querySelector('[data-test="feishu-login"]')?.textContent === '已登录');
  assert.equal(await text(page, 'feishu-account').innerText(), '新用户');
  assert.equal(await text(page, 'feishu-tenant').innerText(), '核验后显示');
  const account = JSON.parse(readFileSync(join(state, 'account.json'), 'utf8'));
  writeFileSync(join(state, 'account.json'), JSON.stringify({ ...account, tenantKey: 'tk_1', tenantName: '某某律师事务所' }));
  await text(page, 'feishu-verify').click();
  await page.waitForFunction(() => document.querySelector('[data-test="feishu-tenant"]')?.textContent === '某某律师事务所');
  assert.match(await text(page, 'feishu-perm-base').innerText(), /已授权/);
  assert.deepEqual(problems, []);
});

await runner.check('核对当前飞书账号 shows the fingerprint', async (page) => {
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-identity').click();
  await text(page, 'feishu-identity-result').waitFor();
  assert.match(await text(page, 'feishu-identity-result').innerText(), /^账号指纹：[0-9a-f]{12}…$/);
});

await runner.finish();
