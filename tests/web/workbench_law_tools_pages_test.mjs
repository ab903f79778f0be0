// The workbench's tool-call display with the law-database tools, against
// the real program over the shipped sample law file (QM_LAW_SAMPLE_DB): in a
// standalone drafting workspace the scripted model asks our runtime for
// four articles at once (by the law's name, by a short name the library
// resolves, an article beyond the law's end, a call without a law name);
// the transcript names the tool in Chinese and shows the articles' texts,
// the resolved name, the not-found note with the law's count, and the
// refusal of the bad call.
//
//   node workbench_law_tools_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { runtimeInfo, startBrowser, openRoute, field, invoker } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('workbench_law_tools_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
await invoke('save_v5_law_db_path', { path: sample });

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));

// A turn that holds the law tools asks for four articles; once their
// results are back it answers, and the results it was given are kept.
const toolResults = [];
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-law-tools',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('law_db_get_article')) return null;
    const messages = request.messages ?? [];
    if (messages.at(-1)?.role !== 'tool') {
      return {
        toolCalls: [
          { id: 'call-law-82', name: 'law_db_get_article', arguments: JSON.stringify({ law_name: '劳动合同法', article_number: '第八十二条' }) },
          { id: 'call-civil-122', name: 'law_db_get_article', arguments: JSON.stringify({ law_name: '民诉法', article_number: '第一百二十二条' }) },
          { id: 'call-law-100', name: 'law_db_get_article', arguments: JSON.stringify({ law_name: '劳动合同法', article_number: '第一百条' }) },
          { id: 'call-law-bad', name: 'law_db_get_article', arguments: JSON.stringify({ article_number: 82 }) },
        ],
      };
    }
    for (const m of messages) if (m.role === 'tool') toolResults.push({ id: m.tool_call_id, content: textOf(m.content) });
    return { content: '依《中华人民共和国劳动合同法》第八十二条，未订立书面劳动合同的，应当向劳动者每月支付二倍的工资；起诉须符合《中华人民共和国民事诉讼法》第一百二十二条的条件。' };
  },
});

const { check, finish } = await startBrowser();

await check('a standalone conversation shows the law tools\' calls with the articles\' texts, the resolved name, the not-found note and the refusal', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('法条工具测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-law-tools');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  const created = await invoke('create_ai_workspace_v5', { title: '未签劳动合同的二倍工资', kind: 'writing' });
  assert.ok(created.workspaceId, 'the workspace was made');
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('用人单位一直没签书面劳动合同，能要二倍工资吗？起诉要什么条件？');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('二倍的工资')), null, { timeout: 120000 });

  // What the model was given: the tools' own compact results.
  const byId = Object.fromEntries(toolResults.map((r) => [r.id, r.content]));
  assert.match(byId['call-law-82'] ?? '', /"found":true/);
  assert.match(byId['call-law-82'], /用人单位自用工之日起超过一个月/);
  assert.match(byId['call-civil-122'] ?? '', /"name_status":"resolved_as"/);
  assert.match(byId['call-law-100'] ?? '', /"name_status":"article_not_in_law"/);
  assert.match(byId['call-law-bad'] ?? '', /law_name 必填，且须是非空文本/);

  // Reloaded, the stored turn's trace shows the four calls.
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const calls = page.locator('[data-testid="tool-call"][data-tool="law_db_get_article"]');
  await calls.first().waitFor({ timeout: 30000 });
  assert.equal(await calls.count(), 4);
  for (const name of await calls.getByTestId('tool-call-name').allTextContents()) assert.equal(name.trim(), '法条库取条');

  const labour = calls.filter({ has: page.getByTestId('tool-call-result').filter({ hasText: '第八十二条' }) });
  assert.equal(await labour.count(), 1);
  assert.equal(await labour.getAttribute('data-ok'), 'true');
  assert.equal((await labour.getByTestId('tool-call-detail').textContent()).trim(), '劳动合同法 · 第八十二条');
  assert.equal((await labour.locator('.tool-result-title').textContent()).trim(), '《中华人民共和国劳动合同法》第八十二条');
  assert.match(await labour.locator('.tool-result-text').textContent(), /^用人单位自用工之日起超过一个月不满一年未与劳动者订立书面劳动合同的/);
  assert.equal(await labour.getByTestId('tool-call-note').count(), 0);

  const civil = calls.filter({ has: page.getByTestId('tool-call-result').filter({ hasText: '第一百二十二条' }) });
  assert.equal(await civil.count(), 1);
  assert.equal((await civil.locator('.tool-result-title').textContent()).trim(), '《中华人民共和国民事诉讼法》第一百二十二条');
  assert.match(await civil.locator('.tool-result-text').textContent(), /^起诉必须符合下列条件：\n（一）原告是与本案有直接利害关系的公民、法人和其他组织；/);
  assert.deepEqual(await civil.getByTestId('tool-call-note').allTextContents(), ['按《中华人民共和国民事诉讼法》取条（原写《民诉法》）']);

  const beyond = calls.filter({ hasText: '第一百条' }).filter({ has: page.getByTestId('tool-call-note') });
  assert.equal(await beyond.count(), 1);
  assert.equal(await beyond.getAttribute('data-ok'), 'true');
  assert.equal(await beyond.getByTestId('tool-call-result').count(), 0);
  const beyondNotes = await beyond.getByTestId('tool-call-note').allTextContents();
  assert.ok(beyondNotes.some((n) => n.startsWith('《中华人民共和国劳动合同法》在法条库内（现收 2 条），第一百条未取到')), beyondNotes.join(' | '));

  const refused = page.locator('[data-testid="tool-call"][data-tool="law_db_get_article"][data-ok="false"]');
  assert.equal(await refused.count(), 1);
  assert.equal((await refused.getByTestId('tool-call-detail').textContent()).trim(), '82 · 失败：参数错误:law_name 必填，且须是非空文本');
  assert.equal(await refused.getByTestId('tool-call-result').count(), 0);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
