// 案件 kept open while the lawyer works in a second window: a case imported
// there before any AI service is set up shows on the open list at once
// (its analysis waits), and the "尚未启用 AI 服务" banner goes once a service
// is verified and enabled there — without reloading the list.
//
//   node case_list_live_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, importThroughPage, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const work = process.env.QM_WORK;
const folder = join(work, '甲某诉乙某民间借贷纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告甲某，被告乙某，请求归还借款五万元。');
const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-live-list' });
const { check, finish } = await startBrowser();

try {
  await check('案件: the open list shows a case imported elsewhere and drops the banner once AI is enabled', async (list, problems) => {
    await openRoute(list, info, '/cases');
    await list.locator('[data-test="provider-banner"]').waitFor({ timeout: 30000 });
    await list.locator('[data-test="case-list-empty"]').waitFor({ timeout: 30000 });

    const other = await list.context().newPage();
    const caseId = await importThroughPage(other, info, folder);
    assert.ok(caseId);
    const card = list.locator(`.case-row[data-case-id="${caseId}"]`);
    await card.waitFor({ timeout: 15000 });
    assert.match(await card.textContent(), /甲某诉乙某民间借贷纠纷/);

    await addVerifiedProvider(other, info, model.url, 'sk-live-list');
    await until('the banner left the open list', async () => (await list.locator('[data-test="provider-banner"]').count()) === 0, 15000);
    await other.close();
    assert.deepEqual(problems, []);
  });
} finally {
  await finish();
  await model.close?.();
}
