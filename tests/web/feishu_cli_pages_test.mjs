// 设置 → 飞书接入 against the real program on a fresh home: 安装 fetches the
// pinned archive (the tool's stand-in, packed) from the download stand-in on
// 127.0.0.1 with progress 下载/校验/安装, then with the stand-in as the
// program's tool (named in 程序位置, which refuses a program that does not
// answer --version as lark-cli does) the status shows where the tool came
// from and its version; 创建应用 shows the creation link and then refuses a
// second application; 登录授权 shows
// the link and user code, 取消 ends it with the cancellation text; approved
// in the "browser", the sign-in completes and the status shows the account;
// 重新核验 adds the organisation; 核对当前飞书账号 shows the fingerprint.
//
//   node feishu_cli_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { eventStream, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
const download = process.env.QM_FAKE_LARK_DOWNLOAD;
if (!tool || !state || !download) {
  console.error('QM_FAKE_LARK_CLI, FAKE_LARK_CLI_STATE and QM_FAKE_LARK_DOWNLOAD must name the stand-ins and the state folder');
  process.exit(2);
}
rmSync(state, { recursive: true, force: true });
mkdirSync(join(state, 'bases'), { recursive: true });

// The download stand-in: the mirror answers 404, the release source the archive.
const server = spawn(download, [tool], { stdio: ['pipe', 'pipe', 'inherit'] });
const serverLines = createInterface({ input: server.stdout });
const waiting = [];
serverLines.on('line', (line) => waiting.shift()?.(line));
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
const served = JSON.parse(await nextLine());
const hits = async (path) => {
  const answer = nextLine();
  server.stdin.write(`hits ${path}\n`);
  return Number(await answer);
};
const v5Path = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(v5Path, 'utf8'));
v5.service_endpoints = {
  ...(v5.service_endpoints ?? {}),
  feishu_cli_mirror_base_url: served.base,
  feishu_cli_release_base_url: served.base,
  feishu_cli_download_ca_file: served.ca_file,
  feishu_cli_archive_sha256: served.sha256,
};
writeFileSync(v5Path, JSON.stringify(v5, null, 2), { mode: 0o600 });

const settingsPath = join(info.dataRoot, 'settings.json');
const runner = await startBrowser();
const text = (page, id) => page.locator(`[data-test="${id}"]`).first();

await runner.check('安装 downloads, checks and installs the pinned tool', async (page, problems) => {
  const events = eventStream(info);
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-status').waitFor();
  assert.equal(await text(page, 'feishu-source').innerText(), '尚未安装');
  await text(page, 'feishu-install').click();
  await page.getByText('已安装飞书 CLI 1.0.98。').waitFor({ timeout: 60000 });
  assert.equal(await text(page, 'feishu-install-step').innerText(), '安装');
  await page.waitForFunction(() => document.querySelector('[data-test="feishu-source"]')?.textContent === '卷宗台安装的官方版本');
  assert.equal(await text(page, 'feishu-version').innerText(), '1.0.98');
  const steps = events
    .filter((e) => e.event === 'bankruptcy-progress' && e.payload?.kind === 'cliInstall')
    .map((e) => `${e.payload.step} ${e.payload.done}/${e.payload.total}`);
  assert.deepEqual(steps, ['下载 0/3', '校验 1/3', '安装 2/3', '安装 3/3']);
  assert.equal(await hits(served.mirror_path), 1);
  assert.equal(await hits(served.release_path), 1);
  assert.deepEqual(problems, []);
});

// From here on the stand-in itself is the program's tool, named in 程序位置:
// a program that does not answer as lark-cli is refused and nothing is kept.
await runner.check('程序位置 keeps a tool that answers --version and refuses one that does not', async (page, problems) => {
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-status').waitFor();
  const other = join(info.dataRoot, 'not-lark-cli');
  writeFileSync(other, '#!/bin/sh\necho hello\n', { mode: 0o755 });
  await text(page, 'feishu-path').fill(other);
  await text(page, 'feishu-path-save').click();
  await text(page, 'feishu-path-error').waitFor();
  assert.match(await text(page, 'feishu-path-error').innerText(), /所选程序没有按飞书 CLI 回答版本（--version），未保存/);
  const before = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8') || '{}') : {};
  assert.equal(before.feishu_lark_cli_path ?? null, null);
  await text(page, 'feishu-path').fill(tool);
  await text(page, 'feishu-path-save').click();
  await text(page, 'feishu-path-note').waitFor();
  assert.equal(await text(page, 'feishu-path-note').innerText(), '已保存飞书 CLI 的位置（版本 1.0.98）。');
  assert.equal(JSON.parse(readFileSync(settingsPath, 'utf8')).feishu_lark_cli_path, tool);
  await page.waitForFunction(() => document.querySelector('[data-test="feishu-source"]')?.textContent === '设置中指定的程序');
  assert.deepEqual(problems, []);
});

await runner.check('status of a tool nobody signed in to', async (page, problems) => {
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-status').waitFor();
  assert.equal(await text(page, 'feishu-source').innerText(), '设置中指定的程序');
  assert.equal(await text(page, 'feishu-version').innerText(), '1.0.98');
  assert.equal(await text(page, 'feishu-app').innerText(), '未创建');
  assert.deepEqual(problems, []);
});

await runner.check('创建应用 shows the creation link; a second one is refused', async (page, problems) => {
  await openRoute(page, info, '/settings/feishu');
  await text(page, 'feishu-status').waitFor();
  await text(page, 'feishu-init').click();
  await text(page, 'feishu-setup-note').waitFor();
  assert.match(await text(page, 'feishu-setup-note').innerText(), /飞书应用已创建，请继续登录授权。/);
  assert.equal(await text(page, 'feishu-setup-url').innerText(), 'https://open.feishu.cn/page/cli-create?user_code=ABCD-EFGH');
  assert.equal(await text(page, 'feishu-setup-code').innerText(), 'ABCD-EFGH');
  assert.equal(await text(page, 'feishu-setup-step').innerText(), '已完成');
  await page.waitForFunction(() => document.querySelector('[data-test="feishu-app"]')?.textContent === '卷台破产协作');
  assert.equal(await text(page, 'feishu-login').innerText(), '未登录');
  await text(page, 'feishu-init').click();
  await text(page, 'feishu-setup-error').waitFor();
  assert.match(await text(page, 'feishu-setup-error').innerText(), /已有飞书应用，请继续点击「登录授权」，无需重新创建。/);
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

server.stdin.end();
await runner.finish();
