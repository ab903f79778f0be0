// 债权人总表 of a local bankruptcy project: the table lives in the project's
// Feishu Base, so on a computer without the Feishu command-line tool the
// page says what it needs and links to 设置 → 飞书接入, where the tool is set
// up; with the tool (its stand-in, signed in) but no Base connected to the
// project, it links to 项目飞书库.
//
//   node bankruptcy_local_creditors_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const text = async (locator) => (await locator.textContent()).trim();
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
if (!tool || !state) {
  console.error('QM_FAKE_LARK_CLI and FAKE_LARK_CLI_STATE must be set');
  process.exit(2);
}
let projectId = '';
const { check, finish } = await startBrowser();

try {
  await check('债权人总表: without the Feishu tool the page says what is needed and links to the setting', async (page) => {
    await invoke('bankruptcy_create_local_project', { input: { name: '甲公司破产清算案', projectType: '破产清算' } });
    projectId = (await invoke('bankruptcy_read_local_snapshot')).projects[0].id;
    await openRoute(page, info, '/bankruptcy');
    await page.getByTestId('project-creditors').first().click();
    await page.getByTestId('creditors-load-error').waitFor({ timeout: 30000 });
    assert.match(await text(page.getByTestId('creditors-load-error')), /尚未安装飞书 CLI/);
    assert.match(await text(page.getByTestId('creditors-needs-feishu-tool')), /保存在项目的飞书多维表格里.*飞书接入/);
    assert.equal(new URL(page.url()).hash, `#/bankruptcy/${projectId}/creditors`);

    await page.getByTestId('creditors-feishu-setting').click();
    await page.waitForFunction(() => location.hash === '#/settings/feishu', null, { timeout: 30000 });
    await page.getByRole('heading', { name: '飞书接入' }).waitFor({ timeout: 30000 });
  });

  await check('债权人总表: with the tool but no Base of the project, the page links to 项目飞书库', async (page) => {
    rmSync(state, { recursive: true, force: true });
    mkdirSync(join(state, 'bases'), { recursive: true });
    writeFileSync(join(state, 'account.json'), JSON.stringify({
      brand: 'feishu', appId: 'cli_a1b2c3', appSecret: '****', openId: 'ou_alice', userName: '张三',
      tenantKey: 'tk_1', tenantName: '某某律师事务所',
    }));
    const settingsPath = join(info.dataRoot, 'settings.json');
    const settings = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8') || '{}') : {};
    settings.feishu_lark_cli_path = tool;
    writeFileSync(settingsPath, JSON.stringify(settings));

    await openRoute(page, info, `/bankruptcy/${projectId}/creditors`);
    await page.getByTestId('creditors-status').waitFor({ timeout: 30000 });
    assert.match(await text(page.getByTestId('creditors-status')), /这个项目还没有连接飞书项目库/);
    await page.getByTestId('creditors-connect-base').click();
    await page.waitForFunction(() => location.hash === '#/bankruptcy/project-bases', null, { timeout: 30000 });
  });
} finally {
  await finish();
}
