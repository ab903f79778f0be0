// 对抗审查 against the real program, our runtime and Debian's Chromium, with
// two stand-in models on 127.0.0.1 kept as two custom profiles:
// - 设置 → AI 服务 lists both saved profiles, pins the second one's model as
//   the review model (对抗审查模型) while the first stays the one in use, and
//   warns when the pinned profile is gone;
// - in a case's conversation the agent (first profile) calls
//   adversarial_review; the second profile answers the review, and while it
//   works the running call shows each status line of the review ("审查中 ·
//   模型 …", "审查中 · 正在翻看材料清单"); the stored call then reads as done
//   and the agent got the reviewer's objections with its lookups counted;
// - with no model pinned, a model the lawyer names in the conversation: a
//   name that fits both profiles' models is answered with the candidates (a
//   normal answer, not a failed call), "型号@服务商" picks the reviewer.
//
//   node adversarial_review_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const OBJECTION = '一、借款合意缺少书面证据，对方会否认借贷关系。';

// The agent: asked to review, it hands the complaint to adversarial_review
// and then reports what came back.
const seen = { reviewAnswer: '', reviewRequests: 0 };
const agent = await startFakeModelServer({
  model: 'agent-chat',
  key: 'sk-agent-profile',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('adversarial_review')) return null;
    const messages = request.messages ?? [];
    const last = messages[messages.length - 1];
    // The model the lawyer named in the last question, if any.
    const asked = textOf([...messages].reverse().find((m) => m.role === 'user')?.content);
    const named = asked.includes('用 chat 审') ? 'chat' : asked.includes('用 review@审查服务 审') ? 'review@审查服务' : undefined;
    if (last?.role === 'tool') {
      seen.reviewAnswer = textOf(last.content);
      return { content: named ? `点名「${named}」的审查已回复。` : '对抗审查已完成，意见见上。' };
    }
    return {
      toolCalls: [{ id: `call-review-${messages.length}`, name: 'adversarial_review', arguments: JSON.stringify({
        goal: '看起诉状的请求权基础是否站得住', stance: '原告', target_text: '起诉状：请求被告返还借款十万元。', ...(named ? { model: named } : {}),
      }) }],
    };
  },
});

// The reviewer, held at each step until the page has shown it.
let releaseFirst, releaseSecond;
const firstHeld = new Promise((r) => (releaseFirst = r));
const secondHeld = new Promise((r) => (releaseSecond = r));
const reviewer = await startFakeModelServer({
  model: 'review-chat',
  key: 'sk-review-profile',
  respond: (request) => {
    if (!(request.messages ?? []).length) return null;
    // Only the review run offers the case's read tools without adversarial_review.
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('list_case_docs') || tools.includes('adversarial_review')) return null;
    seen.reviewRequests += 1;
    const messages = request.messages;
    if (messages[messages.length - 1]?.role !== 'tool')
      return { until: firstHeld, toolCalls: [{ id: 'r-list', name: 'list_case_docs', arguments: '{}' }] };
    return { until: secondHeld, content: OBJECTION };
  },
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

await check('设置: two saved profiles, the second one\'s model pinned for reviews while the first stays in use', async (page) => {
  // The reviewer's profile first; the agent's, added last, is the one in use.
  await addProfile(page, '审查服务', reviewer.url, 'sk-review-profile');
  await addProfile(page, '主力服务', agent.url, 'sk-agent-profile');
  await openRoute(page, info, '/settings/providers');
  await page.locator('.profile[data-profile="审查服务"]').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.profile[data-profile="主力服务"] .el-tag').first().textContent(), '当前');
  assert.equal(await page.locator('.profile[data-profile="审查服务"]').getByText('当前').count(), 0);

  await page.getByTestId('review-model-choice').click();
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: 'review-chat' }).first().click();
  await until('the review model was stored', async () => {
    const s = await invoke('get_settings');
    return s.independent_pi_review_model?.model_id === 'review-chat' && s.independent_pi_review_model?.custom_profile_id;
  }, 30000);
  const s = await invoke('get_settings');
  assert.equal(s.independent_pi_review_model.provider_id, 'quillmark-custom');
  assert.notEqual(s.independent_pi_review_model.custom_profile_id, s.custom_llm_active_id, 'the review keeps its own profile');
  assert.equal(s.pi_model_id, 'agent-chat', 'the model in use did not change');
  // The page reads the pin back after a reload.
  await openRoute(page, info, '/settings/providers');
  await until('the pinned model is shown', async () =>
    /review-chat/.test(await text(page.getByTestId('review-model-choice'))), 30000);
  assert.equal(await page.getByTestId('review-model-missing').count(), 0);
});

let workspaceId = '';
await check('工作台: the agent calls adversarial_review, the second profile answers, and the running call shows each status line', async (page, problems) => {
  const folder = join(work, '孙七诉李八借款纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告孙七诉被告李八民间借贷纠纷一案，请求被告返还借款十万元。');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  ({ workspaceId } = await invoke('resolve_workbench_workspace_v5', { scopeKind: 'case', ownerId: caseId }));
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await field(page, 'chat-input').fill('请对起诉状做一次对抗审查');
  await page.getByTestId('chat-send').click();

  const call = page.locator('[data-testid="live-tool-call"][data-tool="adversarial_review"]');
  const summary = call.getByTestId('live-tool-call-summary');
  const shows = (pattern, what) => until(what, async () => pattern.test(await summary.textContent({ timeout: 500 }).catch(() => '')), 180000);
  // Ready, before the reviewer's first answer: the review model by its profile.
  await shows(/审查中 · 模型 review-chat（审查服务）/, 'the model line');
  assert.match(await text(call), /对抗审查/);
  releaseFirst();
  // The reviewer looked at the case's list of materials.
  await shows(/审查中 · 正在翻看材料清单/, 'the lookup line');
  releaseSecond();

  await page.locator('[data-testid="tool-call"][data-tool="adversarial_review"]').waitFor({ timeout: 180000 });
  assert.equal(await page.locator('[data-testid="tool-call"][data-tool="adversarial_review"]').first().getAttribute('data-ok'), 'true');
  assert.match(await text(page.locator('[data-testid="tool-call"][data-tool="adversarial_review"]').first()), /对抗审查/);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('对抗审查已完成')), null, { timeout: 60000 });
  // The agent got the second profile's objections, with the reviewer's model and lookups.
  assert.equal(seen.reviewRequests, 2);
  assert.match(seen.reviewAnswer, /审查方查阅材料 1 次/);
  assert.ok(seen.reviewAnswer.includes(OBJECTION), seen.reviewAnswer);
  assert.deepEqual(problems, []);
});

await check('设置: a pinned profile that is gone is shown as such', async (page) => {
  const s = await invoke('get_settings');
  await invoke('save_settings', { payload: { ...s, independent_pi_review_model: { provider_id: 'quillmark-custom', model_id: 'review-chat', custom_profile_id: 'gone-profile' } } });
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('review-model-missing').waitFor({ timeout: 30000 });
  assert.match(await text(page.getByTestId('review-model-missing')), /选定的审查模型「review-chat」现在不可用/);
  // 不指定 clears the pin.
  await page.getByTestId('review-model-choice').click();
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: '不指定' }).first().click();
  await until('the pin was cleared', async () => !(await invoke('get_settings')).independent_pi_review_model, 30000);
  await page.getByTestId('review-model-missing').waitFor({ state: 'detached', timeout: 30000 });
  assert.match(await text(page.getByTestId('review-model-hint')), /「型号@服务商」/);
});

await check('工作台: without a pin, a name fitting two models lists both; "型号@服务商" picks one', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  const answered = (reply) => page.waitForFunction((r) => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes(r)), reply, { timeout: 180000 });

  await field(page, 'chat-input').fill('用 chat 审一下起诉状');
  await page.getByTestId('chat-send').click();
  await answered('点名「chat」的审查已回复。');
  assert.match(seen.reviewAnswer, /^审查模型「chat」对应多个已配置的模型，这里没有替用户挑：/);
  assert.match(seen.reviewAnswer, /review-chat/);
  assert.match(seen.reviewAnswer, /agent-chat/);
  assert.match(seen.reviewAnswer, /这不是故障。$/);
  // An explanation is the call's normal answer, not a failure.
  const calls = page.locator('[data-testid="tool-call"][data-tool="adversarial_review"]');
  await until('the second call listed', async () => (await calls.count()) >= 2, 60000);
  assert.equal(await calls.last().getAttribute('data-ok'), 'true');
  const requestsBefore = seen.reviewRequests;
  assert.equal(requestsBefore, 2, 'the reviewer was not asked');

  await field(page, 'chat-input').fill('用 review@审查服务 审一下起诉状');
  await page.getByTestId('chat-send').click();
  await answered('点名「review@审查服务」的审查已回复。');
  assert.match(seen.reviewAnswer, /^审查模型：审查服务 · review-chat\n/);
  assert.ok(seen.reviewAnswer.includes(OBJECTION), seen.reviewAnswer);
  assert.equal(seen.reviewRequests, requestsBefore + 2);
  assert.deepEqual(problems, []);
});

await finish();
