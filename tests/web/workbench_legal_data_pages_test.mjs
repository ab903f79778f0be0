// The workbench conversation with the legal-data tools, against the real
// program and the legal-data stand-in on 127.0.0.1: in a standalone
// drafting workspace the scripted model asks for a paid law search; the
// call is stopped for the lawyer's consent (nothing is sent), the
// transcript names the tool in Chinese with what happened, the
// confirmation bar shows the estimate; 「查这一次」 sends the follow-up turn,
// in which the search goes out once and a call with a bad argument is
// refused with its reason. Then, with two keys, the first out of credits
// is locked and the second, refused, must be added again: the keys list
// says so.
//
//   node workbench_legal_data_pages_test.mjs <runtime file> <data folder>   (QM_FAKE_YUANDIAN: the stand-in)
import assert from 'node:assert/strict';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const key = 'yd-workbench-key-5190';
await yuandian.command('key', key, '1000');
const added = await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: key, label: '' });
assert.equal(added.length, 1);

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const toolResults = [];
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-legal-data',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('search_laws')) return null;
    const messages = request.messages ?? [];
    const last = messages.at(-1);
    const users = messages.filter((m) => m.role === 'user');
    const followUp = textOf(users.at(-1)?.content).includes('请补查');
    const keys = textOf(users.at(-1)?.content).includes('定金');
    if (keys) {
      if (last?.role !== 'tool') return { toolCalls: [{ id: 'call-keys', name: 'search_laws', arguments: JSON.stringify({ keyword: '定金罚则' }) }] };
      for (const m of messages) if (m.role === 'tool') toolResults.push({ id: m.tool_call_id, content: textOf(m.content) });
      return { content: '元典暂时查不了，先按本机法条写。' };
    }
    if (last?.role !== 'tool') {
      const calls = [{ id: followUp ? 'call-search-2' : 'call-search-1', name: 'search_laws', arguments: JSON.stringify({ keyword: '违约责任' }) }];
      if (followUp) calls.push({ id: 'call-article-bad', name: 'get_law_article', arguments: JSON.stringify({ fgmc: '中华人民共和国民法典', ftnum: 577 }) });
      return { toolCalls: calls };
    }
    for (const m of messages) if (m.role === 'tool') toolResults.push({ id: m.tool_call_id, content: textOf(m.content) });
    return { content: followUp ? '已查元典：依《中华人民共和国民法典》第五百七十七条，违约方应承担违约责任。' : '元典查询待你确认，先按本机法条写。' };
  },
});

const { check, finish } = await startBrowser();

await check('a paid search waits at the confirmation bar, 「查这一次」 sends it once in the follow-up turn, a bad argument is refused', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('元典工具测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-legal-data');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  // The balance before any query: the reading the next one is compared with.
  assert.equal((await invoke('get_yuandian_balance', { refresh: true })).point_balance, 1000);

  const created = await invoke('create_ai_workspace_v5', { title: '买卖合同违约', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('对方迟迟不交货，要承担什么责任？');
  await page.getByTestId('chat-send').click();

  // The bar, from the back end's announcement.
  const bar = page.getByTestId('yuandian-confirm');
  await bar.waitFor({ timeout: 120000 });
  assert.match(await page.getByTestId('yuandian-confirm-text').textContent(), /1 项查询，约需 5 积分/);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('先按本机法条写')), null, { timeout: 120000 });
  assert.equal(await yuandian.count('/rh_ft_search'), 0);
  assert.match(toolResults.find((r) => r.id === 'call-search-1')?.content ?? '', /"reason_code":"credit_confirmation"/);

  // Reloaded: the waiting request is read back, and the stored turn shows the stopped call.
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await bar.waitFor({ timeout: 30000 });
  const pendingId = await bar.getAttribute('data-pending-id');
  assert.ok(pendingId);
  const stopped = page.locator('[data-testid="tool-call"][data-tool="search_laws"]');
  await stopped.first().waitFor({ timeout: 30000 });
  assert.equal((await stopped.first().getByTestId('tool-call-name').textContent()).trim(), '元典·检索法律法规');
  assert.deepEqual(await stopped.first().getByTestId('tool-call-note').allTextContents(), ['等待你在确认条里确认（约需 5 积分），本次没有外调']);

  // An answer the back end does not know is refused; the request still waits.
  await assert.rejects(invoke('approve_workbench_yuandian_v5', { sessionId: 'x', pendingId, decision: 'once' }), /这条确认已失效/);

  await page.getByTestId('yuandian-confirm-once').click();
  await until('the bar gone', async () => (await bar.count()) === 0, 15000);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('已查元典')), null, { timeout: 120000 });
  assert.equal(await yuandian.count('/rh_ft_search'), 1);
  assert.match(toolResults.find((r) => r.id === 'call-search-2')?.content ?? '', /现行有效/);
  assert.match(toolResults.find((r) => r.id === 'call-article-bad')?.content ?? '', /参数错误/);

  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const calls = page.locator('[data-testid="tool-call"][data-tool="search_laws"]');
  await until('both searches', async () => (await calls.count()) === 2, 30000);
  assert.match(await page.locator('[data-testid="chat-user-turn"]').last().textContent(), /已确认可以查询元典/);
  const sent = calls.nth(1);
  assert.equal(await sent.getAttribute('data-ok'), 'true');
  assert.match(await sent.getByTestId('tool-call-detail').textContent(), /^违约责任/);
  assert.equal(await sent.getByTestId('tool-call-note').count(), 0);
  const refused = page.locator('[data-testid="tool-call"][data-tool="get_law_article"]');
  assert.equal(await refused.count(), 1);
  assert.equal(await refused.getAttribute('data-ok'), 'false');
  assert.equal((await refused.getByTestId('tool-call-name').textContent()).trim(), '元典·读取法条');
  assert.match(await refused.getByTestId('tool-call-detail').textContent(), /中华人民共和国民法典 · 失败：参数错误/);
  assert.equal(await bar.count(), 0);

  // The service's balance fell by what this program recorded; the month
  // shows the one paid query and the connector its success.
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('yuandian-balance-refresh').click();
  const points = page.getByTestId('yuandian-balance-points');
  await until('the balance after the query', async () => (await points.textContent().catch(() => ''))?.trim() === '995', 30000);
  assert.equal(await page.getByTestId('yuandian-balance').getAttribute('data-comparison'), 'matched');
  assert.equal((await page.getByTestId('yuandian-balance-comparison').textContent()).trim(), '与本机记录一致：元典扣除 5 积分，本机记录 5 积分');
  assert.equal((await page.getByTestId('local-first-external').textContent()).trim(), '1');
  assert.equal(await page.getByTestId('connector-status-row').getAttribute('data-state'), 'succeeded');
  await openRoute(page, info, '/settings/external');
  await until('the month\'s use', async () => (await page.getByTestId('yuandian-month-credits').textContent().catch(() => ''))?.trim() === '5', 30000);
  assert.deepEqual(problems, []);
});

await check('a key out of credits is locked and the next one tried; a refused key must be added again, as the keys list shows', async (page, problems) => {
  const second = 'yd-workbench-key-7706';
  await yuandian.command('key', second, '1000');
  const both = await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: second, label: '备用' });
  assert.equal(both.length, 2);
  await yuandian.command('state', key, 'out_of_credits');
  await yuandian.command('state', second, 'invalid');
  const settings = await invoke('get_settings');
  await invoke('save_settings', { payload: { ...settings, yuandian_confirm_in_drafting: false } });
  const before = await yuandian.count('/rh_ft_search');

  const created = await invoke('create_ai_workspace_v5', { title: '定金罚则', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('定金罚则怎么适用？');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('元典暂时查不了')), null, { timeout: 120000 });
  assert.equal(await yuandian.count('/rh_ft_search'), before + 2);
  assert.equal(await page.getByTestId('yuandian-confirm').count(), 0);

  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const call = page.locator('[data-testid="tool-call"][data-tool="search_laws"]');
  await call.first().waitFor({ timeout: 30000 });
  assert.equal((await call.getByTestId('tool-call-name').textContent()).trim(), '元典·检索法律法规');
  assert.match(await call.getByTestId('tool-call-detail').textContent(), /^定金罚则/);
  assert.match(toolResults.find((r) => r.id === 'call-keys')?.content ?? '', /all_keys_exhausted/);

  await openRoute(page, info, '/settings/providers');
  const slots = page.getByTestId('yuandian-slot');
  await until('both keys listed', async () => (await slots.count()) === 2, 30000);
  assert.equal(await slots.nth(0).getAttribute('data-status'), 'exhausted');
  assert.equal((await slots.nth(0).getByTestId('yuandian-slot-status').textContent()).trim(), '今日额度已用完，次日自动恢复');
  assert.equal(await slots.nth(1).getAttribute('data-state'), 'reconnect_required');
  assert.equal((await slots.nth(1).getByTestId('yuandian-slot-status').textContent()).trim(), 'Key 无效或已失效，请删除后重新添加');
  assert.deepEqual(problems, []);
});

await model.close();
await yuandian.close();
await finish();
