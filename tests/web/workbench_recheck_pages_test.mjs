// 联网复核 of a workbench answer and moving the knowledge base, against the
// real program and the legal-data stand-in on 127.0.0.1: the scripted model
// reads 民法典第五百八十五条 twice (the first time from the service, the
// second from the answer the program remembered); the first answer's
// checklist says it was fetched online in its turn, the second one's offers
// the cached article with its cost and date. The service now holds a new
// text: the re-check shows the change, and 更新到知识库 takes it into the
// cache. Then 设置 → 知识库 moves the base into an empty folder (the old one
// stays), and refuses a folder that is not empty in its own words.
//
//   node workbench_recheck_pages_test.mjs <runtime file> <data folder>   (QM_FAKE_YUANDIAN, QM_WORK)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const key = 'yd-recheck-key-3391';
await yuandian.command('key', key, '1000');
await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: key, label: '' });
const settings = await invoke('get_settings');
await invoke('save_settings', { payload: { ...settings, yuandian_confirm_in_drafting: false } });

const article = { fgmc: '中华人民共和国民法典', ftnum: '第五百八十五条' };
let turns = 0;
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-recheck',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('get_law_article')) return null;
    const last = (request.messages ?? []).at(-1);
    if (last?.role !== 'tool') return { toolCalls: [{ id: `call-${++turns}`, name: 'get_law_article', arguments: JSON.stringify(article) }] };
    return { content: `第${turns}次答复：依《中华人民共和国民法典》第五百八十五条处理违约金。` };
  },
});

const { check, finish } = await startBrowser();
const today = new Date().toLocaleDateString('sv-SE');

await check('联网复核: the checklist with costs, a change found, and the fresh text taken into the knowledge base', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('复核测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-recheck');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  const created = await invoke('create_ai_workspace_v5', { title: '违约金复核', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  for (const [i, question] of ['违约金过高怎么办？', '再确认一下违约金的条文。'].entries()) {
    if (i > 0) {
      // The next question once the first answer is stored.
      await openRoute(page, info, `/workbench/${created.workspaceId}`);
      await until('the stored answer', async () =>
        (await page.locator('[data-testid="chat-assistant-turn"][data-stored="true"]').count()) === i, 30000);
    }
    await field(page, 'chat-input').fill(question);
    await page.getByTestId('chat-send').click();
    await page.waitForFunction((n) => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
      .some((x) => x.textContent.includes(`第${n}次答复`)), i + 1, { timeout: 120000 })
      .catch(async (e) => { console.log(await page.locator('body').innerText()); throw e; });
  }
  assert.equal(await yuandian.count('/rh_ft_detail'), 1, 'the second read is answered from memory');

  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const answers = page.locator('[data-testid="chat-assistant-turn"][data-stored="true"]');
  await until('both stored answers', async () => (await answers.count()) === 2, 30000);

  // The first answer read the article from the service in its own turn.
  await answers.nth(0).getByTestId('web-recheck-open').click();
  const first = answers.nth(0).getByTestId('web-recheck');
  await first.getByTestId('web-recheck-item').first().waitFor({ timeout: 30000 });
  assert.equal((await first.getByTestId('web-recheck-reason').first().textContent()).trim(), '本轮已联网');
  assert.match(await first.getByTestId('web-recheck-usage').textContent(), /本月已用 1 积分/);

  // The second one read the remembered answer: the cached article can be re-checked.
  await answers.nth(1).getByTestId('web-recheck-open').click();
  const panel = answers.nth(1).getByTestId('web-recheck');
  const item = panel.locator('[data-testid="web-recheck-item"][data-status="reviewable"]');
  await item.waitFor({ timeout: 30000 });
  assert.equal((await item.getByTestId('web-recheck-cost').textContent()).trim(), `最多 2 积分，缓存于 ${today}`);
  await item.getByTestId('web-recheck-tick').click();
  assert.equal((await panel.getByTestId('web-recheck-start').textContent()).trim(), '复核所选（最多 2 积分）');

  // The service holds a new text of the article now.
  await yuandian.command('detail', '/rh_ft_detail', 'name:中华人民共和国民法典|第五百八十五条',
    JSON.stringify({ id: 'ft-577', fgmc: '中华人民共和国民法典', ftnum: '第五百八十五条', sxx: '现行有效', content: '当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。' }));
  await panel.getByTestId('web-recheck-start').click();
  const batch = panel.getByTestId('web-recheck-batch');
  await until('the batch done', async () => (await batch.getAttribute('data-state').catch(() => null)) === 'finished', 60000);
  assert.match(await panel.getByTestId('web-recheck-progress').textContent(), /复核完成：1 条，已花 1 积分/);
  const outcome = panel.getByTestId('web-recheck-outcome');
  assert.equal(await outcome.getAttribute('data-status'), 'changed');
  assert.match(await outcome.getByTestId('web-recheck-diff').textContent(), /向对方支付一定数额的违约金/);
  assert.equal(await yuandian.count('/rh_ft_detail'), 2, 'the re-check asked the service, not the memory');

  await outcome.getByTestId('web-recheck-apply-tick').click();
  await panel.getByTestId('web-recheck-apply').click();
  await panel.getByTestId('web-recheck-result').waitFor({ timeout: 30000 });
  assert.equal(await panel.getByTestId('web-recheck-result').getAttribute('data-ok'), 'true');
  await outcome.getByTestId('web-recheck-applied').waitFor({ timeout: 10000 });
  const root = join(process.env.HOME, 'Documents', '知识库');
  const index = JSON.parse(readFileSync(join(root, 'raw', 'yuandian-cache', 'index.json'), 'utf8'));
  const cached = Object.values(index).map((e) => readFileSync(join(root, 'raw', 'yuandian-cache', e.path), 'utf8'));
  assert.ok(cached.some((t) => t.includes('向对方支付一定数额的违约金')), 'the cache holds the fresh text');
  const archive = join(root, '00_ARCHIVE', `recheck-${today}`);
  assert.ok(existsSync(archive), 'the superseded answer is archived');
  // What the archive keeps is the version the re-check replaced, not the one it fetched.
  const archived = readdirSync(archive).map((n) => readFileSync(join(archive, n), 'utf8'));
  assert.ok(archived.some((t) => t.includes('应当承担违约责任')), 'the archive holds the superseded text');
  assert.ok(!archived.some((t) => t.includes('向对方支付一定数额的违约金')), 'the archive does not hold the fresh text');

  // The plan remembers the check; a second run for the same answer is refused while the first runs.
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await until('stored answers', async () => (await answers.count()) === 2, 30000);
  await answers.nth(1).getByTestId('web-recheck-open').click();
  const again = answers.nth(1).getByTestId('web-recheck');
  await again.getByTestId('web-recheck-last').waitFor({ timeout: 30000 });
  assert.equal((await again.getByTestId('web-recheck-last').textContent()).trim(), '上次：有变化，已更新');
  assert.deepEqual(problems, []);
});

await check('设置 → 知识库: moved into an empty folder, the old one kept; a folder with files is refused', async (page, problems) => {
  const full = join(work, '有东西的文件夹');
  mkdirSync(full, { recursive: true });
  writeFileSync(join(full, 'a.md'), 'x');
  await openRoute(page, info, '/settings/knowledge');
  await page.getByTestId('kb-move').waitFor({ timeout: 30000 });
  await field(page, 'kb-move-target').fill(full);
  await page.getByTestId('kb-move-start').click();
  await page.getByTestId('kb-move-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-move-error').textContent()).trim(),
    '知识库迁移目标无效:目标目录不是空目录；为避免覆盖或混合资料，请选择一个空目录');
  assert.equal(await field(page, 'kb-move-target').inputValue(), full, 'the form keeps its input');

  const target = join(work, '新的知识库');
  await field(page, 'kb-move-target').fill(target);
  await page.getByTestId('kb-move-start').click();
  await page.getByTestId('kb-move-done').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('kb-move-done').textContent(), /已移到 .*新的知识库：复制 \d+ 个文件、\d+ 个文件夹，共 .*；原文件夹仍保留在 /);
  const old = join(process.env.HOME, 'Documents', '知识库');
  assert.ok(existsSync(join(old, 'wiki', 'index.md')), 'the old base stays');
  assert.ok(existsSync(join(target, 'wiki', 'index.md')));
  assert.deepEqual(readdirSync(work).filter((n) => n.startsWith('.quillmark-kb-migrating-')), []);
  await until('the new folder configured', async () => (await page.getByTestId('kb-configured').textContent()).trim() === target, 30000);
  assert.deepEqual(problems, []);
});

await model.close();
await yuandian.close();
await finish();
