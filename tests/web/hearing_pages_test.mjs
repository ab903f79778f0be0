// 庭审辅助 and 备庭 against the real program on a fresh home: an imported
// civil case in the hearing case list, a new hearing card, a typed turn
// (no DeepSeek key: the fast line's own refusal is shown and the turn stays
// recorded), a stage mark, ending and reopening the card, the card's title,
// side and mediation note edited and cleared; 备庭 with its
// status, the lawyer's note and starting a generation, a stored version,
// the lawyer's edit with its changes and moving a card onto the newest
// version (refused once the card has turns).
//
//   node hearing_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const seedProgram = process.env.QM_SEED_PREP_PACK;
if (!seedProgram) {
  console.error('hearing_pages_test: QM_SEED_PREP_PACK names no seed program');
  process.exit(2);
}
const invoke = invoker(info);
const work = process.env.QM_WORK;
const folder = join(work, '庚某诉辛某民间借贷纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告庚某，被告辛某，请求归还借款十万元及利息。');
let caseId = '';

const { check, finish } = await startBrowser();

await check('an imported civil case', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  assert.deepEqual(problems, []);
});

await check('庭审辅助: the case list and a new hearing card', async (page, problems) => {
  await openRoute(page, info, '/hearing');
  const item = page.locator(`[data-testid="hearing-case"][data-case-id="${caseId}"]`);
  await item.waitFor({ timeout: 30000 });
  assert.match(await item.getByTestId('hearing-case-count').textContent(), /开庭卡片 0/);
  await item.locator('a').click();
  await page.getByTestId('hearing-create').click();
  await page.getByTestId('hearing-card').waitFor({ timeout: 15000 });
  assert.equal((await page.getByTestId('hearing-card-title').textContent()).trim(), '第1次开庭');
  assert.equal(await page.getByTestId('hearing-session').count(), 1);
  assert.deepEqual(problems, []);
});

await check('庭审辅助: a case that records 我方身份 starts its card on that seat', async (page, problems) => {
  const other = join(work, '壬某诉癸某买卖合同纠纷');
  mkdirSync(other, { recursive: true });
  writeFileSync(join(other, '起诉状.txt'), '原告壬某，被告癸某，请求支付货款五万元。');
  await openRoute(page, info, '/import');
  await page.fill('[data-test="import-path"]', other);
  await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
  await page.locator('[data-test="import-our-side"] input, input[data-test="import-our-side"]').first().fill('被告');
  await page.click('[data-test="import-submit"]');
  await page.waitForSelector('[data-test="import-result"]', { timeout: 60000 });
  const otherId = await page.evaluate(() => new URLSearchParams(location.hash.split('?')[1] ?? '').get('caseId') ?? '');
  assert.ok(otherId);
  await openRoute(page, info, `/hearing/${otherId}`);
  await page.getByTestId('hearing-recorded-side').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('hearing-recorded-side').textContent()).trim(), '已按本案记录的我方身份（被告方）选好');
  assert.equal((await page.locator('[data-testid="hearing-new-side"] .is-active').textContent()).trim(), '我方被告');
  await page.getByTestId('hearing-create').click();
  await page.getByTestId('hearing-card').waitFor({ timeout: 15000 });
  assert.equal((await invoke('list_hearing_sessions', { caseId: otherId }))[0].ourSide, 'defendant');
  // The first case records no side: the lawyer picks, nothing is claimed.
  await openRoute(page, info, `/hearing/${caseId}`);
  await page.getByTestId('hearing-sessions').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('hearing-recorded-side').count(), 0);
  assert.deepEqual(problems, []);
});

await check('庭审辅助: a turn, a stage mark, ending and reopening', async (page, problems) => {
  const [session] = await invoke('list_hearing_sessions', { caseId });
  await openRoute(page, info, `/hearing/${caseId}?session=${session.sessionId}`);
  await page.getByTestId('hearing-card').waitFor({ timeout: 30000 });
  await page.locator('[data-testid="hearing-entry"] [data-speaker="opposing"]').click();
  await page.locator('textarea[data-testid="hearing-draft"], [data-testid="hearing-draft"] textarea').first().fill('借款已经还清了');
  await page.getByTestId('hearing-record').click();
  // No DeepSeek key on a fresh home: the fast line says so in its own words.
  await page.getByTestId('hearing-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('hearing-error').textContent()).trim(),
    'hearing_fast_line_unavailable：庭上提示需要在设置里配置 DeepSeek；请到设置里配置后再试。');
  const turn = page.locator('[data-testid="hearing-turn"][data-speaker="opposing"]');
  await turn.waitFor({ timeout: 15000 });
  assert.match(await turn.textContent(), /1\. 对方\s*借款已经还清了/);

  await page.locator('[data-testid="hearing-stages"] [data-stage="evidence"]').click();
  await until('the stage', async () => (await page.getByTestId('hearing-current-stage').textContent()).trim() === '举证质证', 15000);
  const mark = page.locator('[data-testid="hearing-turn"][data-speaker="stage"]');
  assert.match(await mark.textContent(), /2\. 阶段：举证质证/);

  await page.getByTestId('hearing-end').click();
  await until('ended', async () => (await page.getByTestId('hearing-end').textContent()).trim() === '重新打开', 15000);
  assert.equal(await page.getByTestId('hearing-record').isDisabled(), true);
  await page.getByTestId('hearing-end').click();
  await until('reopened', async () => (await page.getByTestId('hearing-end').textContent()).trim() === '结束开庭', 15000);
  const detail = await invoke('get_hearing_session', { sessionId: session.sessionId });
  assert.equal(detail.turns.length, 2);
  assert.equal(detail.session.ended, false);
  assert.deepEqual(problems, []);
});

await check('庭审辅助: the title, side and mediation note of a card', async (page, problems) => {
  const [session] = await invoke('list_hearing_sessions', { caseId });
  await openRoute(page, info, `/hearing/${caseId}?session=${session.sessionId}`);
  await page.getByTestId('hearing-card').waitFor({ timeout: 30000 });
  const field = (id) => page.locator(`input[data-testid="${id}"], [data-testid="${id}"] input`).first();
  await page.getByTestId('hearing-meta-edit').click();
  await page.getByTestId('hearing-meta-form').waitFor({ timeout: 15000 });
  assert.equal(await field('hearing-meta-title').inputValue(), '第1次开庭');
  await field('hearing-meta-title').fill('第一次开庭（本金与利息）');
  await page.locator('[data-testid="hearing-meta-side"]').getByText('我方被告').click();
  await field('hearing-meta-note').fill('  对方愿意分期归还  ');
  await page.getByTestId('hearing-meta-save').click();
  await until('saved', async () => (await page.getByTestId('hearing-meta-form').count()) === 0, 15000);
  await until('the title', async () =>
    (await page.getByTestId('hearing-card-title').textContent()).trim() === '第一次开庭（本金与利息）', 15000);
  assert.equal((await page.getByTestId('hearing-mediation-note').textContent()).trim(), '调解：对方愿意分期归还');
  assert.match(await page.getByTestId('hearing-card').textContent(), /我方被告/);
  assert.match(await page.locator(`[data-testid="hearing-session"][data-session-id="${session.sessionId}"]`).textContent(),
    /第一次开庭（本金与利息）\s*被告/);
  let stored = (await invoke('get_hearing_session', { sessionId: session.sessionId })).session;
  assert.deepEqual([stored.title, stored.ourSide, stored.mediationNote], ['第一次开庭（本金与利息）', 'defendant', '对方愿意分期归还']);

  // An empty title is refused and nothing changes; a blank note clears it.
  await page.getByTestId('hearing-meta-edit').click();
  await field('hearing-meta-title').fill('   ');
  await page.getByTestId('hearing-meta-save').click();
  await page.getByTestId('hearing-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('hearing-error').textContent(), /^hearing_invalid_input/);
  assert.equal((await invoke('get_hearing_session', { sessionId: session.sessionId })).session.title, '第一次开庭（本金与利息）');
  await field('hearing-meta-title').fill('第1次开庭');
  await page.locator('[data-testid="hearing-meta-side"]').getByText('我方原告').click();
  await field('hearing-meta-note').fill('   ');
  await page.getByTestId('hearing-meta-save').click();
  await until('cleared', async () => (await page.getByTestId('hearing-meta-form').count()) === 0, 15000);
  assert.equal(await page.getByTestId('hearing-error').count(), 0);
  await until('no note', async () => (await page.getByTestId('hearing-mediation-note').count()) === 0, 15000);
  stored = (await invoke('get_hearing_session', { sessionId: session.sessionId })).session;
  assert.deepEqual([stored.title, stored.ourSide, stored.mediationNote], ['第1次开庭', 'plaintiff', null]);
  assert.deepEqual(problems, []);
});

await check('备庭: status, the note and starting a generation', async (page, problems) => {
  await openRoute(page, info, `/hearing/${caseId}/prep`);
  await page.getByTestId('prep-page').waitFor({ timeout: 30000 });
  await until('the status', async () => (await page.getByTestId('prep-state').textContent()).trim() === '还没有备庭包', 15000);
  await page.locator('textarea[data-testid="prep-note-text"], [data-testid="prep-note-text"] textarea').first().fill('调解底线八万元');
  await page.getByTestId('prep-note-save').click();
  await until('saved', async () => (await page.getByTestId('prep-message').count()) > 0, 15000);
  assert.equal((await page.getByTestId('prep-message').textContent()).trim(), '补充栏已保存。');
  assert.deepEqual(await invoke('get_hearing_prep_note', { caseId }).then((n) => [n.contentMd, n.revision]), ['调解底线八万元', 1]);

  await page.locator('textarea[data-testid="prep-instructions"], [data-testid="prep-instructions"] textarea').first().fill('重点写利息的约定');
  await page.getByTestId('prep-start').click();
  await until('generating', async () => (await page.getByTestId('prep-status').getAttribute('data-state')) === 'generating', 15000);
  // No AI provider is verified on this home: the worker's run ends the job
  // and the page says why.
  await until('the job ended', async () => (await invoke('get_hearing_prep_pack_status', { caseId })).state === 'failed', 30000);
  await page.getByTestId('prep-refresh').click();
  await page.getByTestId('prep-status-error').waitFor({ timeout: 15000 });
  assert.equal((await page.getByTestId('prep-status-error').textContent()).trim(), 'AI 运行环境暂不可用，请到设置里检查模型配置后重试。');
  assert.deepEqual(problems, []);
});

await check('备庭: a version, the lawyer edit with its changes, and moving a card onto it', async (page, problems) => {
  const pack = join(work, 'pack.md');
  writeFileSync(pack, '本案要点\n## 证据目录\n借条一份\n## 我方风险点\n利息约定不明');
  execFileSync(seedProgram, [info.dataRoot, caseId, pack], { encoding: 'utf8' });
  await openRoute(page, info, `/hearing/${caseId}/prep`);
  const v1 = page.locator('[data-testid="prep-version"][data-version="1"]');
  await v1.waitFor({ timeout: 30000 });
  await page.locator('[data-testid="prep-view"][data-version="1"]').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('prep-content').textContent(), /借条一份/);

  await page.getByTestId('prep-edit').click();
  await page.locator('textarea[data-testid="prep-edit-text"], [data-testid="prep-edit-text"] textarea').first()
    .fill('本案要点（律师改）\n## 证据目录\n借条原件一份\n## 我方风险点\n利息约定不明');
  await page.getByTestId('prep-edit-save').click();
  await page.locator('[data-testid="prep-view"][data-version="2"]').waitFor({ timeout: 15000 });
  assert.equal((await page.getByTestId('prep-message').textContent()).trim(), '已保存为第 2 版。');
  const diff = (await page.getByTestId('prep-diff').textContent()).replace(/\s+/g, ' ');
  assert.match(diff, /1\. 【文首】 原文：本案要点 改后：本案要点（律师改）/);
  assert.match(diff, /2\. 【证据目录】 原文：借条一份 改后：借条原件一份/);
  await v1.waitFor({ timeout: 5000 });
  assert.equal(await page.locator('[data-testid="prep-version"]').count(), 2);

  // The card with turns keeps its version; a new card without turns moves.
  const started = page.locator('[data-testid="prep-switch-session"]').first();
  await started.getByTestId('prep-switch-button').click();
  await page.getByTestId('prep-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('prep-error').textContent(), /^hearing_prep_switch_has_turns：开庭已开始/);
  const fresh = await invoke('create_hearing_session', { input: { caseId, ourSide: 'plaintiff' } });
  await openRoute(page, info, `/hearing/${caseId}/prep`);
  const row = page.locator(`[data-testid="prep-switch-session"][data-session-id="${fresh.session.sessionId}"]`);
  await row.waitFor({ timeout: 30000 });
  await row.getByTestId('prep-switch-button').click();
  await until('switched', async () => /已改用第 2 版/.test((await page.getByTestId('prep-message').textContent().catch(() => '')) ?? ''), 15000);
  assert.equal((await invoke('get_hearing_session', { sessionId: fresh.session.sessionId })).session.prepPackVersion, 2);
  assert.deepEqual(problems, []);
});

await finish();
