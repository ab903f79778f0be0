// 独立 Pi against the real program, our runtime on the stand-in model and the
// legal-data stand-in on 127.0.0.1: a question sent before any model is set
// is kept and sent again. One turn writes a summary into the
// working folder and reads 公司法第一条 from 元典, then answers citing it.
// The produced file is listed as there and opens as text; once it is gone
// it is listed as gone. The cited source opens from the run's seal. The side
// bar archives, shows the archived view and deletes.
//
//   node independent_outputs_pages_test.mjs <runtime file> <data folder>   (QM_FAKE_YUANDIAN, QM_WORK)
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const ydKey = 'yd-independent-key-7702';
await yuandian.command('key', ydKey, '1000');
await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: ydKey, label: '' });
await yuandian.command('detail', '/rh_ft_detail', 'name:中华人民共和国公司法|第一条',
  JSON.stringify({ id: 'ft-gs-1', fgid: 'fg-gs', fgmc: '中华人民共和国公司法', ftnum: '第一条', sxx: '现行有效', ssrq: '2024-07-01',
    content: '为了规范公司的组织和行为，保护公司、股东、职工和债权人的合法权益，制定本法。' }));

const model = await startFakeModelServer({
  key: 'sk-independent-outputs',
  respond: (request) => {
    const tools = (request.messages ?? []).filter((m) => m.role === 'tool').length;
    const asked = JSON.stringify(request.messages ?? []).includes('写摘要');
    if (!asked) return { content: '好的。' };
    if (tools === 0) return { toolCalls: [{ id: 'call-write', name: 'write', arguments: JSON.stringify({ path: '摘要.md', content: '# 摘要\n借款十万元，已到期未还。\n' }) }] };
    if (tools === 1) return { toolCalls: [{ id: 'call-article', name: 'yuandian_get_law_article', arguments: JSON.stringify({ fgmc: '中华人民共和国公司法', ftnum: '第一条' }) }] };
    return { content: '摘要已写好。依据《中华人民共和国公司法》第一条，公司的组织和行为受其规范。' };
  },
});
const { check, finish } = await startBrowser();

await check('独立 Pi: a kept question sent again; a produced file and a cited source of one turn', async (page, problems) => {
  await invoke('independent_pi_acknowledge_risk', { ack: { app_version: '0.5.0', revision: '2026-10-25', acknowledged_at: new Date().toISOString() } });
  const folder = join(work, '借款案');
  mkdirSync(folder, { recursive: true });
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-create').waitFor({ timeout: 30000 });
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(folder);
  await field(page, 'new-title').fill('借款案');
  await page.getByTestId('create-submit').click();
  await until('the session', async () => (await page.getByTestId('chat-title').textContent()).trim() === '借款案', 15000);

  // Without a model the question is kept; once one is set it is sent again.
  await field(page, 'chat-input').fill('你好');
  await page.getByTestId('chat-send').click();
  await page.getByTestId('chat-failed-send').waitFor({ timeout: 60000 });
  await page.getByTestId('chat-send').waitFor({ timeout: 15000 });
  await addVerifiedProvider(page, info, model.url, 'sk-independent-outputs');
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await page.getByTestId('chat-resend').click();
  await until('the resent answer', async () => /好的。/.test((await page.getByTestId('chat-assistant').last().textContent()) ?? ''), 120000);
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  await page.getByTestId('independent-session').first().click();
  await until('the failed send gone', async () => (await page.getByTestId('chat-failed-send').count()) === 0, 15000);
  assert.equal(await page.getByTestId('chat-user').count(), 1, 'the question once');

  await field(page, 'chat-input').fill('写摘要，并查公司法第一条');
  await page.getByTestId('chat-send').click();
  // The run's end seals the cited source and the conversation is read again.
  const citation = page.getByTestId('chat-citation');
  await citation.first().waitFor({ timeout: 120000 });
  assert.equal(await yuandian.count('/rh_ft_detail'), 1);
  const file = page.getByTestId('chat-artifact').first();
  await until('the file checked', async () => (await file.getAttribute('data-status')) === 'available', 15000);
  assert.match(await file.textContent(), /摘要\.md（可打开）/);
  await file.locator('a').click();
  await until('the text', async () => /借款十万元，已到期未还/.test((await page.getByTestId('text-preview').textContent()) ?? ''), 15000);

  await citation.first().click();
  const shown = page.getByTestId('citation-preview');
  await shown.waitFor({ timeout: 15000 });
  assert.match(await shown.textContent(), /为了规范公司的组织和行为/);

  // The file gone: opened again, the conversation says so.
  rmSync(join(folder, '摘要.md'));
  await page.getByTestId('independent-session').first().click();
  await until('the file gone', async () => (await page.getByTestId('chat-artifact').first().getAttribute('data-status')) === 'missing', 15000);
  assert.match(await page.getByTestId('chat-artifact').first().textContent(), /已不在工作目录里/);
  assert.deepEqual(problems.filter((p) => !/这一轮没有完成/.test(p)), []);
});

await check('独立 Pi: the side bar archives, shows the archived view and deletes', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await page.getByTestId('session-archive').click();
  await until('archived away', async () => (await page.getByTestId('independent-session').count()) === 0, 15000);
  await page.getByTestId('independent-archived').click();
  await until('the archived view', async () => (await page.getByTestId('independent-session').count()) === 1, 15000);
  await page.getByTestId('independent-session').first().click();
  assert.equal((await page.getByTestId('session-archive').textContent()).trim(), '取消归档');
  const [archived] = await invoke('independent_pi_list_sessions', { input: { archived: true } });
  await page.getByTestId('session-delete').click();
  await until('deleted', async () => (await page.getByTestId('independent-session').count()) === 0, 15000);
  assert.deepEqual(await invoke('independent_pi_list_sessions', { input: { archived: true } }), []);
  // A second delete of the same session is refused in its own words.
  await assert.rejects(invoke('independent_pi_delete_session', { input: { sessionId: archived.id } }), /找不到这个独立 Pi 会话/);
  assert.deepEqual(problems, []);
});

await finish();
await yuandian.close();
