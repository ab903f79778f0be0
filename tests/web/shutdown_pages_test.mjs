// The lawyer's work in flight when the program is stopped: an imported
// case's first analysis waits on its reporter's model answer, and a
// workbench turn of the same case waits on its own. Once both run, this
// script writes "ready" into QM_WORK and keeps the model waiting until the
// driver (shutdown_test.sh) has stopped the program with SIGTERM and
// written "stopped"; the driver then reads their recorded end.
//
//   node shutdown_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, importThroughPage, invoker } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const work = process.env.QM_WORK;
const invoke = invoker(info);

const folder = join(work, '赵三诉李四借款合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '借条.txt'), '今借到赵三人民币八万元，李四，二〇二四年五月一日。');

// Longer than the whole test: only the stop can end these runs.
const NEVER_MS = 600000;
const waiting = { reporter: 0, workbench: 0 };
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-shutdown-page',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (tools.includes('write_case_overview_report')) {
      waiting.reporter += 1;
      return { content: '仍在阅读材料', delayMs: NEVER_MS };
    }
    if (tools.includes('list_artifacts')) {
      waiting.workbench += 1;
      return { content: '仍在核对', delayMs: NEVER_MS };
    }
    return null;
  },
});

async function until(what, test, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const { check, finish } = await startBrowser();

await check('an analysis job and a workbench run are both running', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('停机测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-shutdown-page');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  // The first analysis reaches its report round and waits on the model.
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  await until('the reporter to ask the model', () => waiting.reporter > 0, 180000);
  const detail = await invoke('load_case_detail_v5', { caseFileId: caseId });
  assert.equal(detail.materials.analysis.state, 'running', JSON.stringify(detail.materials.analysis));

  // A turn of the case's workbench waits on the model too.
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('借条写了多少钱？');
  await page.getByTestId('chat-send').click();
  await until('the workbench turn to ask the model', () => waiting.workbench > 0, 120000);
  await page.getByTestId('chat-pause').waitFor({ timeout: 60000 });
  writeFileSync(join(work, 'case-id'), caseId);
  assert.deepEqual(problems, []);
});

// The driver stops the program now; the model keeps both requests open
// until the program has ended.
writeFileSync(join(work, 'ready'), '');
await until('the driver to stop the program', () => existsSync(join(work, 'stopped')), 300000).catch((err) => {
  console.error(err.message);
});
await finish();
