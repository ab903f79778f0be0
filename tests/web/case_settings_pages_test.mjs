// Drives the case page and the settings pages in headless Chromium against
// a running program's loopback server, with a stand-in model server on
// 127.0.0.1 for the provider verification.
//
//   node case_settings_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker } from './harness.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;

const invoke = invoker(info);

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-page-test' });
const { check, finish } = await startBrowser();

await check('a provider with a wrong key is refused with the form kept, then saved and verified', async (page, problems) => {
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('自建模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-wrong');
  await page.getByTestId('provider-save').click();
  const error = page.getByTestId('provider-error');
  await error.waitFor({ timeout: 60000 });
  assert.ok((await error.textContent()).trim().length > 0);
  // Nothing typed is lost on a refusal.
  assert.equal(await field(page, 'provider-endpoint').inputValue(), model.url);
  assert.equal(await field(page, 'provider-name').inputValue(), '自建模型');

  await field(page, 'provider-key').fill('sk-page-test');
  await page.getByTestId('provider-save').click();
  const result = page.getByTestId('provider-result');
  await result.waitFor({ timeout: 60000 });
  assert.match(await result.textContent(), /验证通过，已启用/);
  // The vault holds the key; the page never shows it again.
  assert.ok(!(await page.content()).includes('sk-page-test'));
  // The model in use is chosen from the options the back end lists.
  await page.locator('[data-profile="自建模型"]').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="model-choice"]')?.textContent?.includes('fake-chat'), null, { timeout: 20000 });
  const settings = await invoke('get_settings');
  assert.equal(settings.pi_provider_id, 'quillmark-custom');
  assert.equal(settings.pi_model_id, 'fake-chat');
  assert.ok(model.seen.some((r) => r.url.endsWith('/chat/completions') && r.auth === 'Bearer sk-page-test'));
  // No script error and nothing the security policy refused.
  assert.deepEqual(problems, []);
});

await check('the recognition route in force is shown plainly and a bad box address is refused', async (page, problems) => {
  await open(page, '/settings/ocr');
  const route = page.getByTestId('ocr-route');
  await route.waitFor({ timeout: 30000 });
  assert.equal(await route.getAttribute('data-kind'), 'free_lane');
  assert.match(await route.textContent(), /上传到第三方/);
  // What our box holds in memory is said before it is chosen.
  assert.match(await page.getByTestId('our-box-memory').textContent(), /不超过约 160 MB 加每页 128 MB，超过 A4 300 dpi 的大页另从 347 MB 中依次取用/);
  await field(page, 'box-endpoint').fill('127.0.0.1:1');
  await page.getByTestId('verify-box').click();
  await page.getByTestId('box-error').waitFor();
  assert.match(await page.getByTestId('box-error').textContent(), /http:\/\//);
  // A well-formed address nobody answers is refused by the back end; the
  // address stays in the field and the route does not change.
  await field(page, 'box-endpoint').fill('http://127.0.0.1:9');
  await page.getByTestId('verify-box').click();
  await page.waitForFunction(() => {
    const e = document.querySelector('[data-testid="box-error"]');
    return e && !/http:\/\/ 或/.test(e.textContent);
  }, null, { timeout: 60000 });
  assert.equal(await field(page, 'box-endpoint').inputValue(), 'http://127.0.0.1:9');
  assert.equal(await route.getAttribute('data-kind'), 'free_lane');
  assert.notEqual((await invoke('get_settings')).ocr_provider, 'local');

  // One step puts recognition on our box beside the program.
  await page.getByTestId('use-our-box').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="ocr-route"]')?.dataset.kind === 'our_box', null, { timeout: 30000 });
  assert.match(await route.textContent(), /不上传/);
  const saved = await invoke('get_settings');
  assert.equal(saved.ocr_provider, 'local');
  assert.equal(saved.local_ocr_endpoint, `http://127.0.0.1:${process.env.QUILLMARK_OCR_BOX_PORT}`);
  // No script error and nothing the security policy refused.
  assert.deepEqual(problems, []);
});

await check('语音转写 and 数据文件夹: an address nobody answers is refused with the form kept; the folder shown is the back end\'s', async (page, problems) => {
  const before = await invoke('get_settings');
  await open(page, '/settings/transcription');
  await page.getByTestId('transcription-settings').waitFor({ timeout: 30000 });
  await page.click('[data-testid="transcription-settings"] [data-value="reradivi"]');
  await field(page, 'asr-endpoint').fill('http://127.0.0.1:9');
  await page.getByTestId('asr-save').click();
  const error = page.getByTestId('asr-error');
  await error.waitFor({ timeout: 60000 });
  assert.ok((await error.textContent()).trim().length > 0);
  // The typed address stays, and nothing was saved.
  assert.equal(await field(page, 'asr-endpoint').inputValue(), 'http://127.0.0.1:9');
  const after = await invoke('get_settings');
  assert.equal(after.transcription_provider ?? null, before.transcription_provider ?? null);
  assert.equal(after.reradivi_asr_endpoint ?? null, before.reradivi_asr_endpoint ?? null);

  const { system_info: system } = await invoke('collect_feedback_diagnostic');
  // A fresh load: the key is read from the address only when the page starts.
  await page.goto('about:blank');
  await open(page, '/settings/data');
  await page.waitForFunction((dir) => document.querySelector('[data-testid="data-dir"]')?.textContent === dir, system.data_dir, { timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('a case opens with its materials, the list searches, and a rescan shows its change set', async (page, problems) => {
  const folder = join(work, '张三诉李四借款案');
  mkdirSync(join(folder, '证据'), { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告张三诉称被告李四拖欠借款十万元，请求判令归还本金及利息。');
  writeFileSync(join(folder, '证据', '借条.txt'), '今借到张三人民币十万元整。借款人：李四');
  const imported = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });

  await open(page, `/case/${imported.caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('case-title').textContent(), '张三诉李四借款案');
  await page.getByRole('tab', { name: /材料/ }).click();
  const rows = page.locator('[data-material]');
  await rows.first().waitFor();
  assert.deepEqual((await rows.evaluateAll((els) => els.map((e) => e.dataset.material))).sort(), ['证据/借条.txt', '起诉状.txt']);

  await field(page, 'material-search').fill('借条');
  await page.waitForFunction(() => document.querySelectorAll('[data-material]').length === 1);
  await field(page, 'material-search').fill('');

  writeFileSync(join(folder, '证据', '转账记录.txt'), '2025年3月1日 张三向李四转账100000元');
  await page.getByTestId('rescan').click();
  const summary = page.getByTestId('rescan-summary');
  await summary.waitFor({ timeout: 60000 });
  assert.match(await summary.textContent(), /新增 1 份/);
  await page.locator('[data-material="证据/转账记录.txt"]').waitFor({ timeout: 30000 });

  // A second rescan straight after is either held back or finds nothing new.
  await page.getByTestId('rescan').click();
  await page.waitForFunction(() => /刚刚已扫描过|没有变化/.test(document.querySelector('[data-testid="rescan-summary"]')?.textContent ?? ''), null, { timeout: 60000 });
  // No script error and nothing the security policy refused.
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
