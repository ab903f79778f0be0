// 团队 on a computer with no LAN address (a network namespace with only its
// loopback): creating a team says it was created, shows the team, and tells
// why its channel did not start in the Linux form — the missing address,
// avahi-daemon and the firewall, never an app permission.
//
//   node team_no_lan_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { field, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const text = async (locator) => (await locator.textContent()).trim();
const { check, finish } = await startBrowser();

try {
  await check('团队: a team created without a LAN address is shown with the reason its channel is down', async (page) => {
    await openRoute(page, info, '/team');
    await page.getByTestId('team-create-form').waitFor({ timeout: 30000 });
    await field(page, 'team-create-name').fill('尽调一组');
    await field(page, 'team-create-display-name').fill('李律师');
    await page.getByTestId('team-create').click();
    await page.getByTestId('team-name').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-name')), '尽调一组');
    assert.equal(await page.getByTestId('team-create-error').count(), 0, 'no failure is reported');
    assert.equal(await text(page.getByTestId('team-note')), '已创建团队「尽调一组」，但团队通道还没有启动，原因见下方');
    const issue = await text(page.getByTestId('team-runtime-issue'));
    assert.match(issue, /没有可用的局域网地址/);
    assert.match(issue, /avahi-daemon/);
    assert.match(issue, /防火墙/);
    assert.doesNotMatch(issue, /允许本 App|本地网络/);
    const hint = await text(page.getByTestId('team-runtime-hint'));
    assert.match(hint, /请先连上办公室的局域网.*avahi-daemon.*防火墙/);
    assert.doesNotMatch(hint, /不允许卷宗台使用网络/);
    assert.doesNotMatch(await text(page.getByTestId('team-network-hint')), /本 App/);

    // Opening the page again still shows the team, not a create form.
    await openRoute(page, info, '/team');
    await page.getByTestId('team-name').waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('team-create-form').count(), 0);
  });
} finally {
  await finish();
}
