// 使用说明 against the real program on a fresh home: the fifteen chapters
// and their links, the assistant's refusals in its own sentences (no model
// configured, so nothing is ever sent), and the question kept on a refusal.
//
//   node manual_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const { check, finish } = await startBrowser();

await check('使用说明: chapters, sections and the manual links', async (page, problems) => {
  await openRoute(page, info, '/manual');
  await page.getByTestId('manual-reader').waitFor({ timeout: 30000 });
  const toc = page.getByTestId('manual-chapter');
  assert.equal(await toc.count(), 15);
  assert.equal((await toc.first().textContent()).trim(), '卷宗台是什么、不是什么');
  assert.equal((await toc.last().textContent()).trim(), '数据库');
  assert.match(await page.getByTestId('manual-reader').locator('h1').textContent(), /卷宗台是什么、不是什么/);

  await page.locator('[data-testid="manual-chapter"][data-chapter="05-quick-start"]').click();
  await until('chapter 05', async () => (await page.getByTestId('manual-reader').getAttribute('data-chapter')) === '05-quick-start', 10000);
  assert.equal((await page.getByTestId('manual-current-title').textContent()).trim(), '五分钟上手');
  // A section link moves to that chapter.
  await page.getByTestId('manual-reader').locator('a', { hasText: '配置 AI 模型' }).click();
  await until('chapter 03', async () => (await page.getByTestId('manual-reader').getAttribute('data-chapter')) === '03-setup-models', 10000);
  assert.match(await page.getByTestId('manual-reader').textContent(), /配置文字识别/);
  assert.ok(page.url().includes('#/manual'), 'the page stays on the manual');
  assert.deepEqual(problems, []);
});

await check('使用说明: the assistant answers its refusals and keeps the question', async (page) => {
  await openRoute(page, info, '/manual');
  await page.getByTestId('manual-input').waitFor({ timeout: 30000 });
  const ask = page.getByTestId('manual-ask');
  assert.equal(await ask.isDisabled(), true, 'nothing to ask yet');
  await field(page, 'manual-input').fill('   ');
  assert.equal(await ask.isDisabled(), true, 'blanks only');
  await field(page, 'manual-input').fill('问'.repeat(1001));
  await page.getByTestId('manual-too-long').waitFor({ timeout: 5000 });
  assert.equal(await ask.isDisabled(), true);

  await field(page, 'manual-input').fill('怎么导入技能包？');
  await ask.click();
  await page.getByTestId('manual-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('manual-error').textContent()).trim(),
    '模型还没配置或验证，请到「设置 → AI 服务」填写并验证后重试');
  assert.equal(await field(page, 'manual-input').inputValue(), '怎么导入技能包？');
  assert.equal(await page.getByTestId('manual-answer').count(), 0);
});

await check('使用说明: the command checks what any caller sends', async () => {
  async function refusal(args) {
    try {
      await invoke('ask_user_manual_assistant_v5', args);
    } catch (e) {
      return e.message;
    }
    assert.fail(`answered ${JSON.stringify(args)}`);
  }
  const turn = { role: 'user', content: '问' };
  for (const [args, text] of [
    [{ question: ' ', history: [] }, '请输入问题'],
    [{ question: '问'.repeat(1001), history: [] }, '问题最多 1000 字，请缩短后再试'],
    [{ question: '问', history: Array(21).fill(turn) }, '对话太长了，请点「清空对话」后重新提问'],
    [{ question: '问', history: [{ role: 'system', content: 'x' }] }, '对话记录格式不正确，请清空对话后重试'],
    [{ question: '问', history: Array(20).fill(turn), currentChapterTitle: null }, '模型还没配置或验证，请到「设置 → AI」填写并验证后重试'],
  ]) assert.equal(await refusal(args), `ask_user_manual_assistant_v5: ${JSON.stringify(text)}`);
});

await finish();
