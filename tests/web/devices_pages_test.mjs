// 设置 → 我的电脑 against the real program on a fresh home, on a LAN of its
// own (tests/lan/run-in-lan.sh: a network namespace with avahi-daemon):
// the group is created, a pairing window shows its code, countdown and
// manual ticket, sync-now without another computer says so in words, the
// received documents start empty, and leaving the group returns the page
// to its first state. Then a second copy of the program on a data home of
// its own (QM_PEER_PROGRAM) opens its group: the page finds it nearby, joins
// it with the code, brings its document over and reads it, leaves, joins the
// same group again by its manual ticket and receives the document anew,
// then removes the other computer, whose next sync is refused.
//
//   node devices_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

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

// The other computer: the same program on its own data home, marked as
// this run's so that the driver's clean-up ends it too.
async function startPeer() {
  const home = join(process.env.QM_WORK, 'peer-home');
  const dataHome = join(home, '.local', 'share');
  mkdirSync(dataHome, { recursive: true });
  const dataRoot = join(dataHome, 'QuillMark 5', 'data');
  const infoPath = join(dataRoot, 'v5', 'runtime', 'loopback-ipc.json');
  const child = spawn(process.env.QM_PEER_PROGRAM, ['--loopback-ipc'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, QM_PAGE_TEST_RUN: dirname(process.env.QM_WORK) },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await until('the other computer listens', () => existsSync(infoPath) && readFileSync(infoPath, 'utf8').length > 0, 60000);
  const peerInvoke = invoker({ ...JSON.parse(readFileSync(infoPath, 'utf8')), dataRoot });
  return {
    invoke: peerInvoke,
    dataRoot,
    async stop() {
      child.kill('SIGTERM');
      assert.equal(await exited, 0);
    },
  };
}

await check('我的电脑: join a nearby computer by code, receive and read its document, join again by ticket, remove it', async (page) => {
  const peer = await startPeer();
  try {
    const made = await peer.invoke('premium_device_sync_create', {});
    const peerName = made.localDevice.name;
    const window = await peer.invoke('premium_device_sync_open_pairing', {});
    mkdirSync(join(peer.dataRoot, 'v5', 'artifacts', 'notes'), { recursive: true });
    writeFileSync(join(peer.dataRoot, 'v5', 'artifacts', 'notes', '代理词.md'), '# 代理词\n正文');

    await openRoute(page, info, '/settings/devices');
    await page.getByTestId('devices-create').waitFor({ timeout: 30000 });
    await page.getByTestId('devices-code').fill(window.oneTimeCode);
    // The announcement may take a moment to reach this computer's daemon.
    const nearby = page.getByTestId('devices-nearby').locator('li', { hasText: peerName });
    await until('the other computer is nearby', async () => {
      await page.getByTestId('devices-discover').click();
      await page.getByTestId('devices-nearby').waitFor({ timeout: 30000 });
      await page.waitForFunction(() => !document.querySelector('[data-testid="devices-discover"].is-loading'));
      return (await nearby.count()) > 0;
    }, 60000);
    await nearby.getByRole('button', { name: '用配对码加入' }).click();
    await page.getByTestId('devices-group').waitFor({ timeout: 30000 });
    assert.match(await page.getByTestId('devices-peers').textContent(), new RegExp(peerName));

    await page.getByTestId('devices-sync').click();
    await page.getByTestId('devices-note').waitFor({ timeout: 60000 });
    assert.equal((await page.getByTestId('devices-note').textContent()).trim(), '同步完成：1 份文稿');
    const item = page.getByTestId('devices-received').locator('a', { hasText: '代理词' });
    await item.click();
    await page.getByTestId('devices-reader').waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('devices-reader').textContent(), '# 代理词\n正文');

    // This computer leaves and joins the same group again by its manual
    // ticket; the document comes back with the next sync.
    await page.getByTestId('devices-forget').click();
    await page.getByTestId('devices-create').waitFor({ timeout: 30000 });
    const again = await peer.invoke('premium_device_sync_open_pairing', {});
    assert.match(again.manualJoinTicket, /^QM2\./);
    await page.getByTestId('devices-code').fill(again.oneTimeCode);
    await page.getByTestId('devices-ticket').fill(again.manualJoinTicket);
    await page.getByTestId('devices-join-ticket').click();
    await page.getByTestId('devices-group').waitFor({ timeout: 30000 });
    assert.match(await page.getByTestId('devices-peers').textContent(), new RegExp(peerName));
    assert.equal(await page.getByTestId('devices-reader').count(), 0, 'the document read before leaving is not shown');
    // A round right after the other computer restarted its listener may
    // still meet its withdrawn announcement; the next one reaches it.
    const back = page.getByTestId('devices-received').locator('a', { hasText: '代理词' });
    await until('the document is received again', async () => {
      await page.getByTestId('devices-sync').click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="devices-sync"].is-loading'));
      return (await back.count()) > 0;
    }, 90000);

    // The other computer is removed: the confirmation says what happens,
    // the page no longer lists it, and its own sync is refused as removed.
    await page.getByTestId('devices-peers').locator('li', { hasText: peerName })
      .getByTestId('devices-remove').click();
    const box = page.locator('.el-message-box');
    await box.waitFor({ timeout: 30000 });
    assert.match(await box.textContent(), /更换设备组的同步密钥/);
    await box.getByRole('button', { name: '移除' }).click();
    await page.getByTestId('devices-note').waitFor({ timeout: 60000 });
    assert.equal((await page.getByTestId('devices-note').textContent()).trim(),
      `已移除“${peerName}”，同步密钥已更换`);
    assert.match(await page.getByTestId('devices-peers').textContent(), /还没有其他电脑加入/);
    // Its round may first miss this computer's announcement; the next one meets the refusal.
    await until('the other computer is told it was removed', async () => {
      try {
        await peer.invoke('premium_device_sync_sync_now', {});
      } catch (e) {
        return /device_sync:removed/.test(e.message);
      }
      assert.fail('the removed computer synced');
    }, 60000);
    await page.getByTestId('devices-forget').click();
    await page.getByTestId('devices-create').waitFor({ timeout: 30000 });
  } finally {
    await peer.stop();
  }
});

await finish();
