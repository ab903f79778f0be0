// The legal-data settings against the real program and the legal-data
// stand-in on 127.0.0.1: 设置 → AI 服务 keeps 元典 keys only once the service
// has read their balance (a refused key is not kept), lists and removes
// them; the balance panel reads the balance, compares it with what this
// program recorded, keeps the last reading when a refresh fails, and shows
// the month's local hits and the connector's state; 设置 → 外部服务 keeps
// the monthly credit limit beside the month's use.
//
//   node legal_data_settings_pages_test.mjs <runtime file> <data folder>   (QM_FAKE_YUANDIAN: the stand-in)
import assert from 'node:assert/strict';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const goodKey = 'yd-settings-key-4821';
await yuandian.command('key', goodKey, '1000');

const { check, finish } = await startBrowser();
const slots = () => invoke('list_credential_slots', { providerOrConnectorId: 'connector.yuandian' });

await check('AI 服务: a refused 元典 key is not kept; a proved one is listed, its balance read, compared and kept through a failed refresh', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  const panel = page.getByTestId('yuandian-keys');
  await panel.waitFor({ timeout: 30000 });
  await page.getByTestId('yuandian-slots-empty').waitFor();
  await page.getByTestId('yuandian-balance-empty').waitFor();
  const status = page.getByTestId('connector-status-row');
  await status.first().waitFor({ timeout: 15000 });
  assert.equal(await status.getAttribute('data-state'), 'never_executed');
  assert.equal((await status.getByTestId('connector-status-text').textContent()).trim(), '尚未调用');
  assert.match(await page.getByTestId('local-first-stats').textContent(), /本月还没有法规、案例查询/);

  await field(page, 'yuandian-key-input').fill('yd-unknown-key-0000');
  await page.getByTestId('yuandian-key-add').click();
  const error = page.getByTestId('yuandian-keys-error');
  await error.waitFor({ timeout: 30000 });
  assert.ok((await error.textContent()).trim().length > 0);
  assert.doesNotMatch(await error.textContent(), /yd-unknown-key-0000/);
  assert.deepEqual(await slots(), []);

  await field(page, 'yuandian-key-label').fill('所里账号');
  await field(page, 'yuandian-key-input').fill(` ${goodKey} `);
  await page.getByTestId('yuandian-key-add').click();
  await page.getByTestId('yuandian-slot').first().waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('yuandian-slot-title').textContent()).trim(), '所里账号');
  assert.equal((await page.getByTestId('yuandian-slot-status').textContent()).trim(), '可用');
  assert.match(await page.getByTestId('yuandian-slots').textContent(), /尾号 4821/);
  assert.match(await page.getByTestId('yuandian-keys-note').textContent(), /验证通过/);
  assert.doesNotMatch(await page.locator('body').textContent(), new RegExp(goodKey));
  const kept = await slots();
  assert.equal(kept.length, 1);
  assert.equal(kept[0].state, 'valid');

  // The first reading is the baseline; 10 credits gone that this program
  // never spent are a difference; a failed refresh keeps the last reading.
  const refresh = page.getByTestId('yuandian-balance-refresh');
  const points = page.getByTestId('yuandian-balance-points');
  const comparison = page.getByTestId('yuandian-balance');
  await refresh.click();
  await until('the first balance', async () => (await points.textContent().catch(() => ''))?.trim() === '1000', 30000);
  assert.equal(await comparison.getAttribute('data-comparison'), 'baseline');
  await yuandian.command('balance', goodKey, '990');
  await refresh.click();
  await until('the second balance', async () => (await points.textContent().catch(() => ''))?.trim() === '990', 30000);
  assert.equal(await comparison.getAttribute('data-comparison'), 'difference');
  assert.equal((await page.getByTestId('yuandian-balance-comparison').textContent()).trim(),
    '与本机记录不一致：元典扣除 10 积分，本机记录 0 积分，相差 10');
  await yuandian.command('fail_balance', '1');
  await refresh.click();
  await page.getByTestId('yuandian-balance-refresh-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('yuandian-balance-refresh-error').textContent(), /^刷新失败，显示的是上次读取的余额：/);
  assert.equal((await points.textContent()).trim(), '990');
  await yuandian.command('fail_balance', '0');

  // Read again on a fresh page: the last reading, without asking the service.
  await openRoute(page, info, '/settings/providers');
  await until('the kept reading', async () => (await points.textContent().catch(() => ''))?.trim() === '990', 30000);
  assert.match(await page.locator('[data-testid="yuandian-balance"]').textContent(), /上次读取于/);

  await page.getByTestId('yuandian-slot-remove').click();
  await page.getByTestId('yuandian-slots-empty').waitFor({ timeout: 15000 });
  assert.deepEqual(await slots(), []);
  assert.deepEqual(problems, []);
});

await check('外部服务: the monthly credit limit is kept beside the month\'s use; a bad figure is refused', async (page, problems) => {
  await openRoute(page, info, '/settings/external');
  await page.getByTestId('yuandian-limit').waitFor({ timeout: 30000 });
  await until('the month\'s use', async () => /本月（\d{4}-\d{2}）已用 0 积分/.test((await page.getByTestId('yuandian-month-used').textContent()) ?? ''), 15000);
  assert.equal(await field(page, 'yuandian-limit-input').inputValue(), '');

  for (const bad of ['abc', '-5', '12.5', '99999999999']) {
    await field(page, 'yuandian-limit-input').fill(bad);
    await page.getByTestId('yuandian-limit-save').click();
    await page.getByTestId('yuandian-limit-error').waitFor({ timeout: 5000 });
    assert.equal((await invoke('get_settings')).yuandian_monthly_credit_limit ?? null, null, bad);
  }

  await field(page, 'yuandian-limit-input').fill(' 300 ');
  await page.getByTestId('yuandian-limit-save').click();
  await until('the limit saved', async () => (await invoke('get_settings')).yuandian_monthly_credit_limit === 300, 15000);
  assert.match(await page.getByTestId('yuandian-limit-note').textContent(), /每月最多用 300 积分/);
  await openRoute(page, info, '/settings/external');
  await page.getByTestId('yuandian-limit').waitFor({ timeout: 30000 });
  await until('the limit read back', async () => (await field(page, 'yuandian-limit-input').inputValue()) === '300', 15000);
  await until('the month\'s use with the limit', async () => /上限 300 积分/.test((await page.getByTestId('yuandian-month-used').textContent()) ?? ''), 15000);

  await field(page, 'yuandian-limit-input').fill('');
  await page.getByTestId('yuandian-limit-save').click();
  await until('the limit cleared', async () => ((await invoke('get_settings')).yuandian_monthly_credit_limit ?? null) === null, 15000);
  assert.match(await page.getByTestId('yuandian-limit-note').textContent(), /已取消每月积分上限/);
  assert.deepEqual(problems, []);
});

await yuandian.close();
await finish();
