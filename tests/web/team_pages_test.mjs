// 团队 against the real program on a LAN of its own (tests/lan/run-in-lan.sh),
// with two more copies of the program (QM_PROGRAM) on data homes of their
// own: 李律师's computer creates "尽调一组" on its page and issues a ticket
// (its countdown, copied); the program under the page finds the team
// nearby, is refused a wrong secret (kept in the form) and joins with the
// right one; 王律师 joins with a second ticket through the program's own
// commands. The members list shows all three with role, colour and
// presence; a name change here reaches the leader with sync now. The
// leader removes this computer while 王律师's is off — the page tells that
// the new team key reached no one and one device is owed it, and the owed
// key goes out once 王律师 is back. This removed computer then leaves at
// once; 王律师 leaves while the leader is off (the page shows the leave as
// pending) and for good once the leader is back. Last, with the LAN's mDNS
// daemon gone, the leader's page shows the channel's problem and the hint
// for its kind.
//
//   node team_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, startProgramCopy, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const homes = { leader: join(process.env.QM_WORK, 'leader-home'), mate: join(process.env.QM_WORK, 'mate-home') };
let leader = await startProgramCopy(homes.leader);
let mate = await startProgramCopy(homes.mate);
const call = (copy) => invoker(copy.info);
const text = async (locator) => (await locator.textContent()).trim();
const mdnsDaemonRuns = () => {
  try {
    execFileSync('avahi-daemon', ['--check'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const member = (page, name) => page.getByTestId('team-member').filter({ has: page.getByTestId('team-member-name').getByText(name, { exact: true }) });

let issued = { ticket: '', secret: '' };
const { check, finish } = await startBrowser();

try {
  await check('团队: create "尽调一组" from the side bar, a refused name kept, a ticket with its countdown', async (page, problems) => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(leader.info.url).origin });
    await openRoute(page, leader.info, '/team-projects');
    await page.click('[data-nav="team"]');
    await page.getByTestId('team-create-form').waitFor({ timeout: 30000 });

    await field(page, 'team-create-display-name').fill('李律师');
    await page.getByTestId('team-create').click();
    await page.getByTestId('team-create-error').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-create-error')), '团队名长度须为 1–64 个字');
    assert.equal(await field(page, 'team-create-display-name').inputValue(), '李律师', 'the form keeps the name');

    await field(page, 'team-create-name').fill('尽调一组');
    await page.getByTestId('team-create').click();
    await page.getByTestId('team-name').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-name')), '尽调一组');
    assert.equal(await text(page.getByTestId('team-role')), '团队长');
    assert.equal(await text(page.getByTestId('team-note')), '已创建团队「尽调一组」');
    assert.equal(await page.getByTestId('team-member').count(), 1);
    assert.equal(await text(member(page, '李律师').getByTestId('team-member-presence')), '本机');
    const status = await call(leader)('team_status_v5', {});
    assert.equal(await text(page.getByTestId('team-network-hint')), `网络提示：${status.windowsNetworkHint}`);
    assert.equal(await page.getByTestId('team-runtime-issue').count(), 0);

    await page.getByTestId('team-issue-ticket').click();
    await page.getByTestId('team-ticket').waitFor({ timeout: 30000 });
    issued = { ticket: await text(page.getByTestId('team-ticket-text')), secret: await text(page.getByTestId('team-ticket-secret')) };
    assert.match(issued.ticket, /^QMT0\.[A-Za-z0-9_-]+$/);
    assert.match(issued.secret, /^[A-Za-z0-9_-]{22}$/);
    assert.match(await text(page.getByTestId('team-ticket-countdown')), /^(10:00|9:[0-5]\d)$/);
    const first = await text(page.getByTestId('team-ticket-countdown'));
    await page.waitForFunction((was) => document.querySelector('[data-testid="team-ticket-countdown"]')?.textContent?.trim() !== was, first, { timeout: 5000 });
    await page.getByTestId('team-ticket-copy').click();
    await page.getByTestId('team-note').filter({ hasText: '已复制入队票' }).waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), issued.ticket);
    assert.deepEqual(problems, []);
  });

  await check('团队: the team found nearby; a wrong secret is refused and kept; the right one joins', async (page, problems) => {
    assert.ok(issued.secret, 'a ticket was issued');
    await openRoute(page, info, '/team');
    await page.getByTestId('team-join-form').waitFor({ timeout: 30000 });
    const found = page.getByTestId('team-nearby-item');
    await until('the leader\'s team is found nearby', async () => {
      await page.getByTestId('team-discover').click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="team-discover"]')?.classList.contains('is-loading'), null, { timeout: 30000 });
      return (await found.count()) > 0;
    }, 60000);
    assert.equal(await found.count(), 1);
    assert.match(await text(found.getByTestId('team-nearby-hash')), /^[0-9a-f]{16}$/);
    assert.match(await text(found.getByTestId('team-nearby-endpoint')), /^10\.77\.0\.1:\d+$/);
    await found.getByTestId('team-nearby-pick').click();
    await page.getByTestId('team-picked').waitFor();

    const wrong = randomBytes(16).toString('base64url');
    await field(page, 'team-join-ticket').fill(wrong);
    await field(page, 'team-join-display-name').fill('赵律师');
    await page.getByTestId('team-join').click();
    await page.getByTestId('team-join-error').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-join-error')), '入队票不存在或已失效');
    assert.equal(await field(page, 'team-join-ticket').inputValue(), wrong, 'the form keeps the secret');
    assert.equal(await field(page, 'team-join-display-name').inputValue(), '赵律师');
    assert.equal(await page.getByTestId('team-picked').count(), 1, 'the nearby team stays picked');
    assert.equal((await invoke('team_status_v5', {})).configured, false);

    await field(page, 'team-join-ticket').fill(issued.secret);
    await page.getByTestId('team-join').click();
    await page.getByTestId('team-name').waitFor({ timeout: 60000 });
    assert.equal(await text(page.getByTestId('team-name')), '尽调一组');
    assert.equal(await text(page.getByTestId('team-role')), '成员');
    assert.equal(await text(member(page, '李律师').getByTestId('team-member-role')), '团队长');
    assert.equal(await text(member(page, '赵律师').getByTestId('team-member-presence')), '本机');
    assert.equal(await page.getByTestId('team-ticket-card').count(), 0, 'only the leader issues tickets');
    assert.deepEqual(problems, []);
  });

  // 王律师 joins through the program's own commands.
  const second = await call(leader)('team_issue_join_ticket_v5', {});
  await call(mate)('team_join_v5', { ticketOrSecret: second.ticket, displayName: '王律师', color: '#D97706' });

  await check('团队: a name change here, sync now on the leader\'s page, all three members with role, colour and presence', async (page, problems) => {
    await openRoute(page, info, '/team');
    await field(page, 'team-profile-name').waitFor({ timeout: 30000 });
    await field(page, 'team-profile-name').fill('赵主办');
    await field(page, 'team-profile-color').fill('#7c3aed');
    await page.getByTestId('team-profile-save').click();
    await page.getByTestId('team-note').filter({ hasText: '已更新我的名字和颜色' }).waitFor({ timeout: 30000 });
    assert.equal(await text(member(page, '赵主办').getByTestId('team-member-presence')), '本机');

    await openRoute(page, leader.info, '/team');
    await page.getByTestId('team-sync').click();
    await page.getByTestId('team-note').filter({ hasText: '已同步 2 台设备' }).waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('team-member').count(), 3);
    for (const [name, role, color] of [['李律师', '团队长', '#2563EB'], ['赵主办', '成员', '#7C3AED'], ['王律师', '成员', '#D97706']]) {
      const row = member(page, name);
      assert.equal(await text(row.getByTestId('team-member-role')), role, name);
      assert.equal(await row.getByTestId('team-member-color').getAttribute('title'), color, name);
    }
    await until('both teammates show as online', async () => {
      const online = await page.locator('[data-testid="team-member-presence"][data-presence="online"]').count();
      return online === 2;
    }, 10000);
    // The leader's round brought the new roster here: this computer's own name and colour follow it.
    const here = await invoke('team_status_v5', {});
    assert.deepEqual([here.localDisplayName, here.localColor], ['赵主办', '#7C3AED']);

    // The leader of a team with members cannot leave it; the text is the command's own.
    await page.getByTestId('team-leave').click();
    await page.getByTestId('team-leave-confirm').click();
    await page.getByTestId('team-leave-error').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-leave-error')), '请先移出其他成员，再退出团队');
    assert.equal(await text(page.getByTestId('team-name')), '尽调一组');
    assert.deepEqual(problems, []);
  });

  await check('团队: removing a member says where the new key got to; the owed key goes out once the teammate is back', async (page, problems) => {
    await mate.stop();
    await openRoute(page, leader.info, '/team');
    const removed = member(page, '赵主办');
    await removed.getByTestId('team-kick').click();
    await removed.getByTestId('team-kick-confirm').click();
    await page.getByTestId('team-note').filter({ hasText: '已移出赵主办' }).waitFor({ timeout: 60000 });
    assert.equal(await text(page.getByTestId('team-note')), '已移出赵主办：新的团队密钥已送达 0 台设备，1 台待送达（对方上线后同步时补发）');
    assert.equal(await text(page.getByTestId('team-rotation-pending')), '还有 1 台设备未收到新的团队密钥，下次同步时重试');
    assert.equal(await page.getByTestId('team-member').count(), 2);
    assert.equal(await member(page, '赵主办').count(), 0);

    mate = await startProgramCopy(homes.mate);
    // Until the teammate is back a round reaches nobody, which the page shows as a failure.
    await until('the owed key is delivered', async () => {
      await page.getByTestId('team-sync').click();
      await page.locator('[data-testid="team-note"], [data-testid="team-sync-error"]').first().waitFor({ timeout: 30000 });
      return (await page.getByTestId('team-rotation-pending').count()) === 0;
    }, 60000);
    await until('the teammate is reached again', async () => {
      await page.getByTestId('team-sync').click();
      await page.locator('[data-testid="team-note"], [data-testid="team-sync-error"]').first().waitFor({ timeout: 30000 });
      return (await page.getByTestId('team-note').count()) === 1 && (await text(page.getByTestId('team-note'))) === '已同步 1 台设备';
    }, 60000);
    const there = await call(mate)('team_status_v5', {});
    assert.deepEqual(there.members.map((m) => m.displayName).sort(), ['李律师', '王律师'].sort());
    assert.deepEqual(problems, []);
  });

  await check('团队: the removed computer leaves at once; a member whose leader is off leaves pending, then for good', async (page, problems) => {
    await openRoute(page, info, '/team');
    // Its teammates no longer count it: its sync says it was removed.
    await page.getByTestId('team-sync').click();
    await page.getByTestId('team-sync-error').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-sync-error').locator('.el-alert__title')),
      '你已被移出团队，其他成员不再接受本设备的同步');
    await page.getByTestId('team-leave').click();
    await page.getByTestId('team-leave-confirm').click();
    await page.getByTestId('team-create-form').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-note')), '已退出团队');
    assert.equal((await invoke('team_status_v5', {})).configured, false);

    await leader.stop();
    await openRoute(page, mate.info, '/team');
    await page.getByTestId('team-leave').click();
    await page.getByTestId('team-leave-confirm').click();
    await page.getByTestId('team-leave-pending').waitFor({ timeout: 30000 });
    assert.match(await text(page.getByTestId('team-leave-pending')), /^正在退出团队：团队长暂时联系不上/);
    assert.ok(await page.getByTestId('team-sync').isDisabled(), 'no rounds while leaving');
    assert.equal((await call(mate)('team_status_v5', {})).leavePending, true);

    leader = await startProgramCopy(homes.leader);
    await page.getByTestId('team-leave').click();
    await page.getByTestId('team-leave-confirm').click();
    await page.getByTestId('team-create-form').waitFor({ timeout: 30000 });
    assert.equal(await text(page.getByTestId('team-note')), '已退出团队');
    const left = await until('the leader has dropped 王律师', async () => {
      const s = await call(leader)('team_status_v5', {});
      return s.members.length === 1 ? s : null;
    }, 30000);
    assert.equal(left.members[0].displayName, '李律师');
    assert.deepEqual(problems, []);
  });

  await check('团队: a channel that cannot announce itself shows the problem with the hint for its kind', async (page, problems) => {
    await leader.stop();
    // The LAN's mDNS daemon goes away (the last check: nothing after it needs it).
    execFileSync('avahi-daemon', ['--kill'], { stdio: 'ignore' });
    await until('the mDNS daemon is gone', async () => !mdnsDaemonRuns(), 10000);
    leader = await startProgramCopy(homes.leader);
    await openRoute(page, leader.info, '/team');
    const issue = page.getByTestId('team-runtime-issue');
    await issue.waitFor({ timeout: 30000 });
    assert.match(await text(issue.locator('.el-alert__title')), /^团队通道出现问题：mDNS /);
    assert.equal(await text(page.getByTestId('team-runtime-hint')),
      '本机的团队通道没能开始监听或在局域网登记：请确认 avahi-daemon 服务正在运行、防火墙没有拦截本机端口，再打开本页重试。');
    const status = await call(leader)('team_status_v5', {});
    assert.equal(status.runtimeIssue.kind, 'listen');
    assert.deepEqual(problems, []);
  });
} finally {
  await mate.stop().catch(() => {});
  await leader.stop().catch(() => {});
}
await finish();
