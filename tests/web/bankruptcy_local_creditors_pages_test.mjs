// 债权人总表 of a local bankruptcy project on a computer without the Feishu
// command-line tool: the table lives in the project's Feishu Base, so the
// page says what it needs and links to 设置 → 飞书接入, where the tool is set
// up.
//
//   node bankruptcy_local_creditors_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const text = async (locator) => (await locator.textContent()).trim();
const { check, finish } = await startBrowser();

try {
  await check('债权人总表: without the Feishu tool the page says what is needed and links to the setting', async (page) => {
    await invoke('bankruptcy_create_local_project', { input: { name: '甲公司破产清算案', projectType: '破产清算' } });
    const projectId = (await invoke('bankruptcy_read_local_snapshot')).projects[0].id;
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
} finally {
  await finish();
}
