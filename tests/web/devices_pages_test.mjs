// 设置 → 我的电脑 against the real program on a fresh home, on a LAN of its
// own (tests/lan/run-in-lan.sh: a network namespace with avahi-daemon):
// the group is created, a pairing window shows its code, countdown and
// manual ticket, sync-now without another computer says so in words, the
// received documents start empty, and leaving the group returns the page
// to its first state.
//
//   node devices_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const { check, finish } = await startBrowser();

await check('我的电脑: create, pair, sync now, received, forget', async (page) => {
  await openRoute(page, info, '/settings/devices');
  await page.getByTestId('devices-create').waitFor({ timeout: 30000 });
  await page.getByTestId('devices-create').click();
  await page.getByTestId('devices-group').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('devices-group').textContent()).trim(), '我的设备组');
  assert.match(await page.getByTestId('devices-peers').textContent(), /还没有其他电脑加入/);

  await page.getByTestId('devices-open-pairing').click();
  await page.getByTestId('devices-pairing-code').waitFor({ timeout: 30000 });
  const code = (await page.getByTestId('devices-pairing-code').textContent()).trim();
  assert.match(code, /^[0-9A-F]{4}(-[0-9A-F]{4}){5}$/);
  assert.match(await page.getByTestId('devices-countdown').textContent(), /^(10:00|9:[0-5]\d)$/);
  assert.match((await page.getByTestId('devices-pairing-ticket').textContent()).trim(), /^QM2\.[A-Za-z0-9_-]+$/);

  await page.getByTestId('devices-sync').click();
  await page.getByTestId('devices-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('devices-error').textContent()).trim(), '尚未创建设备组，或还没有其他电脑加入');
  assert.match(await page.getByTestId('devices-received').textContent(), /还没有收到文稿/);

  await page.getByTestId('devices-forget').click();
  await page.getByTestId('devices-create').waitFor({ timeout: 30000 });
});

await check('我的电脑: the commands answer codes, never sentences', async () => {
  async function refusal(command, args) {
    try {
      await invoke(command, args);
    } catch (e) {
      return e.message;
    }
    assert.fail(`${command} answered`);
  }
  assert.match(await refusal('premium_device_sync_open_pairing', {}), /device_sync:notPaired/);
  assert.match(await refusal('premium_device_sync_join_manual', { manualJoinTicket: 'qm2.x', pairingCode: 'C' }),
    /device_sync:ticketInvalid/);
  assert.match(await refusal('premium_device_sync_read_received', { inboxId: 'none' }), /device_sync:notPaired/);
  assert.deepEqual(await invoke('premium_device_sync_received_list', {}), []);
});

await finish();
