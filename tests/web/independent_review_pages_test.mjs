// 独立 Pi's adversarial review against the real program, our runtime and
// Debian's Chromium, with two stand-in models on 127.0.0.1 kept as two
// custom profiles: the session's agent (the profile in use) calls
// adversarial_review; the review model pinned in 设置 → AI 服务 (the other
// profile) answers it. While the reviewer is held, the running answer shows
// the review's status line; once the turn ends the status line is gone and
// the report in 产出/对抗审查 is listed under the answer and opens with the
// reviewer's objection.
//
//   node independent_review_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const OBJECTION = '一、借款合意缺少书面证据，对方会否认借贷关系。';

const seen = { reviewAnswer: '' };
const agent = await startFakeModelServer({
  model: 'agent-chat',
  key: 'sk-independent-agent',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('adversarial_review')) return null;
    const messages = request.messages ?? [];
    const last = messages[messages.length - 1];
    if (last?.role === 'tool') {
      seen.reviewAnswer = textOf(last.content);
      return { content: '对抗审查已完成，报告已存好。' };
    }
    if (!JSON.stringify(messages).includes('对抗审查')) return { content: '好的。' };
    return {
      toolCalls: [{ id: 'call-review', name: 'adversarial_review', arguments: JSON.stringify({
        goal: '看起诉状的请求权基础是否站得住', stance: '原告', target_text: '起诉状：请求被告返还借款十万元。',
      }) }],
    };
  },
});

// The reviewer, held until the page has shown the review running.
let release;
const held = new Promise((r) => (release = r));
const reviewer = await startFakeModelServer({
  model: 'review-chat',
  key: 'sk-independent-review',
  respond: (request) => ((request.messages ?? []).length ? { until: held, content: OBJECTION } : null),
});

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

async function addProfile(page, name, url, key) {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill(name);
  await field(page, 'provider-endpoint').fill(url);
  await field(page, 'provider-key').fill(key);
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await text(page.getByTestId('provider-result')), /验证通过，已启用/);
}

await check('独立 Pi: a review\'s status line while it runs, then its report listed and opened', async (page, problems) => {
  // The reviewer's profile first; the agent's, added last, is the one in use.
  await addProfile(page, '审查服务', reviewer.url, 'sk-independent-review');
  await addProfile(page, '主力服务', agent.url, 'sk-independent-agent');
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('review-model-choice').click();
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: 'review-chat' }).first().click();
  await until('the review model was stored', async () => (await invoke('get_settings')).independent_pi_review_model?.model_id === 'review-chat', 30000);

  await invoke('independent_pi_acknowledge_risk', { ack: { app_version: '0.5.0', revision: '2026-10-25', acknowledged_at: new Date().toISOString() } });
  const folder = join(work, '孙七借款案');
  mkdirSync(folder, { recursive: true });
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-create').waitFor({ timeout: 30000 });
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(folder);
  await field(page, 'new-title').fill('孙七借款案');
  await page.getByTestId('create-submit').click();
  await until('the session', async () => (await text(page.getByTestId('chat-title'))) === '孙七借款案', 15000);

  await field(page, 'chat-input').fill('请对起诉状做一次对抗审查');
  await page.getByTestId('chat-send').click();
  const progress = page.locator('[data-testid="chat-tool-progress"][data-tool="adversarial_review"]');
  await until('the review\'s status line', async () =>
    /^对抗审查：审查中 · 模型 review-chat/.test(await progress.textContent({ timeout: 500 }).catch(() => '')), 180000);
  release();

  // The turn ended: the status line is gone and the report is listed under the answer.
  await until('the answer', async () => /对抗审查已完成/.test(await page.getByTestId('chat-assistant').last().textContent()), 180000);
  const report = page.getByTestId('chat-artifact').filter({ hasText: '对抗审查' }).first();
  await report.waitFor({ timeout: 60000 });
  assert.equal(await progress.count(), 0);
  assert.ok((await text(report)).startsWith(join(folder, '产出', '对抗审查')), await text(report));
  await until('the report checked', async () => (await report.getAttribute('data-status')) === 'available', 15000);
  await report.locator('a').click();
  await until('the report text', async () => (await page.getByTestId('text-preview').textContent()).includes(OBJECTION), 15000);
  // The agent was told where the report is.
  assert.match(seen.reviewAnswer, /报告文件：产出\/对抗审查\//);
  assert.deepEqual(problems, []);
});

await finish();
