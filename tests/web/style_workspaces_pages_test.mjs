// 设置 → 写作风格 and 设置 → AI 工作区 against the real program on a fresh
// home: the profile with its DeepSeek notice, a rewritten (locked)
// dimension, the switch and the reset; the writing and research lists and a
// move to the recycle bin, with a stale archive refused in its own words.
//
//   node style_workspaces_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const { check, finish } = await startBrowser();

await check('写作风格: observing, rewrite and lock, switch off, clear', async (page, problems) => {
  await openRoute(page, info, '/settings/style');
  const status = page.getByTestId('style-status');
  await status.waitFor({ timeout: 30000 });
  assert.equal(await status.getAttribute('data-status'), 'observing');
  assert.match(await status.textContent(), /已观察 0 份文稿（至少 12 份才会学习）/);
  assert.match(await page.getByTestId('style-deepseek-notice').textContent(), /发送给 DeepSeek/);
  assert.equal((await page.getByTestId('style-learning-label').textContent()).trim(),
    '写作风格学习暂不可用；普通对话和已有记忆不受影响');
  assert.equal((await page.getByTestId('style-statement-detail').textContent()).trim(), '还在观察');

  // Rewritten by the lawyer: stored trimmed and locked.
  await page.getByTestId('style-edit-detail').click();
  await field(page, 'style-input-detail').fill('  段落短，先给结论。 ');
  await page.getByTestId('style-save-detail').click();
  await page.getByTestId('style-locked-detail').waitFor();
  assert.equal((await page.getByTestId('style-statement-detail').textContent()).trim(), '段落短，先给结论。');
  let profile = await invoke('get_assistant_style_profile');
  assert.equal(profile.dimensions[0].origin, 'user');
  assert.equal(profile.dimensions[0].userLocked, true);
  assert.equal(profile.revision, 1);

  // A blank statement is refused in the command's words.
  await page.getByTestId('style-edit-tone').click();
  await field(page, 'style-input-tone').fill('   ');
  await page.getByTestId('style-save-tone').click();
  await until('the blank refusal', async () => (await page.getByTestId('style-error').count()) > 0, 15000);
  assert.match(await page.getByTestId('style-error').textContent(), /写作风格判断不能为空/);

  // Switched off.
  await page.getByTestId('style-enabled').click();
  await until('switched off', async () => (await invoke('get_assistant_style_profile')).enabled === false, 15000);
  profile = await invoke('get_assistant_style_profile');
  assert.equal(profile.revision, 2);

  // Cleared: every dimension back to the placeholder, the lock gone, the switch kept.
  page.once('dialog', (d) => d.accept());
  await page.getByTestId('style-clear').click();
  await until('cleared', async () => (await page.getByTestId('style-locked-detail').count()) === 0, 15000);
  assert.equal((await page.getByTestId('style-statement-detail').textContent()).trim(), '还在观察');
  profile = await invoke('get_assistant_style_profile');
  assert.equal(profile.enabled, false);
  assert.equal(profile.revision, 3);
  assert.ok(profile.dimensions.every((d) => d.statement === '还在观察' && !d.userLocked));
  assert.deepEqual(problems.filter((p) => !p.includes('写作风格判断不能为空')), []);
});

await check('AI 工作区: writing and research apart, move to the recycle bin', async (page, problems) => {
  const writing = await invoke('create_ai_workspace_v5', { title: '离婚协议草稿', kind: 'writing' });
  const research = await invoke('create_ai_workspace_v5', { title: '民间借贷利率研究', kind: 'research' });
  await openRoute(page, info, '/settings/ai-workspaces');
  const writingList = page.getByTestId('ai-workspaces-writing');
  await writingList.getByTestId(`ai-workspace-${writing.workspaceId}`).waitFor({ timeout: 30000 });
  assert.equal(await writingList.getByTestId(`ai-workspace-${research.workspaceId}`).count(), 0);
  const researchList = page.getByTestId('ai-workspaces-research');
  assert.match(await researchList.getByTestId(`ai-workspace-${research.workspaceId}`).textContent(), /民间借贷利率研究/);

  // A stale revision is refused and changes nothing.
  await assert.rejects(invoke('archive_ai_workspace_v5', { workspaceId: writing.workspaceId, expectedRevision: 7 }),
    /乐观并发冲突:expected_revision=7,当前 revision=1/);

  await page.getByTestId(`ai-workspace-archive-${writing.workspaceId}`).click();
  await until('moved', async () => (await page.getByTestId(`ai-workspace-${writing.workspaceId}`).count()) === 0, 15000);
  assert.equal((await page.getByTestId('ai-workspaces-note').textContent()).trim(), '「离婚协议草稿」已移到回收站。');
  const listed = await invoke('list_ai_workspaces_v5', { kind: 'writing' });
  assert.equal(listed.some((w) => w.workspaceId === writing.workspaceId), false);
  await assert.rejects(invoke('archive_ai_workspace_v5', { workspaceId: writing.workspaceId, expectedRevision: 2 }),
    /ai_workspace_archived: 工作区已经在回收站/);
  assert.deepEqual(problems, []);
});

await finish();
