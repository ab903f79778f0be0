// 技能库 against the real program on a fresh home: the built-ins listed,
// disabled and enabled again from the page for the next run, never
// removable, the two intake roads answering in their own words (the
// headless chooser cannot show a dialog; a GitHub branch is no fixed
// revision), and the assistant's own workspace and session, the same on
// every visit.
//
//   node skill_library_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const { check, finish } = await startBrowser();

const item = (page, name) => page.locator(`[data-testid="skill-item"][data-name="${name}"]`);

await check('技能库: built-ins are listed, toggled for the next run and not removable', async (page, problems) => {
  await openRoute(page, info, '/skills');
  await until('the listing', async () => (await page.getByTestId('skill-item').count()) === 47, 30000);
  const list = await invoke('skill_library_list_metadata');
  const name = list[0].name;
  const row = item(page, name);
  assert.equal(await row.getByTestId('skill-uninstall').count(), 0, 'built-ins cannot be removed');
  assert.equal((await row.getByTestId('skill-state').textContent()).trim(), '内置 · 已启用');

  await row.getByTestId('skill-toggle').click();
  await page.getByTestId('skill-note').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('skill-note').textContent(), new RegExp(`已停用「${list[0].title}」，下一次 AI 运行起生效`));
  await until('disabled', async () => (await row.getAttribute('data-state')) === 'disabled', 15000);
  assert.equal((await row.getByTestId('skill-state').textContent()).trim(), '已停用');
  const after = (await invoke('skill_library_list_metadata')).find((i) => i.name === name);
  assert.equal(after.enabled, false);

  await row.getByTestId('skill-toggle').click();
  await until('enabled again', async () => (await row.getAttribute('data-state')) === 'built_in', 15000);

  // Every built-in skill reads in Chinese: its title and what it does,
  // never its code name or an English description.
  const titles = await page.getByTestId('skill-title').allTextContents();
  const summaries = await page.getByTestId('skill-summary').allTextContents();
  assert.equal(titles.length, 47);
  for (const [i, t] of titles.entries()) {
    assert.doesNotMatch(t, /[a-z]{3,}-[a-z]/, `a code name: ${t}`);
    assert.doesNotMatch(summaries[i], /[A-Za-z]{4,}/, `English: ${summaries[i]}`);
    assert.match(summaries[i], /[\u4e00-\u9fff]/);
  }
  const courier = item(page, 'courier-tracking');
  assert.equal((await courier.getByTestId('skill-title').textContent()).trim(), '寄递跟踪');
  assert.equal((await courier.getByTestId('skill-summary').textContent()).trim(), '查询并记录案件邮件的寄递轨迹。');

  await field(page, 'skill-filter').fill(name);
  await until('filtered', async () => (await page.getByTestId('skill-item').count()) === 1, 10000);
  assert.deepEqual(problems, []);
});

await check('技能库: the intake roads answer in their own words', async (page) => {
  await openRoute(page, info, '/skills');
  await page.getByTestId('skill-pick-zip').waitFor({ timeout: 30000 });
  await page.getByTestId('skill-pick-zip').click();
  await until('the chooser answer', async () => (await page.getByTestId('skill-note').count()) === 1, 30000);
  assert.equal(await page.getByTestId('skill-note').getAttribute('data-tone'), 'error');
  assert.ok((await page.getByTestId('skill-note').textContent()).trim().length > 0);

  await field(page, 'skill-source').fill('https://github.com/o/r/tree/main');
  await page.getByTestId('skill-propose').click();
  await until('the source answer', async () => /unresolved_revision: /.test(await page.getByTestId('skill-note').textContent()), 15000);
  assert.equal(await page.getByTestId('skill-candidate').count(), 0, 'nothing reached the quarantine');
});

await check('技能库: the assistant has its own workspace and session', async (page, problems) => {
  await openRoute(page, info, '/skills');
  await page.getByTestId('skill-assistant').locator('[data-workspace]').waitFor({ timeout: 30000 });
  const shown = await page.getByTestId('skill-assistant').locator('[data-workspace]').getAttribute('data-workspace');
  const first = await invoke('skill_library_assistant_ensure_session');
  const second = await invoke('skill_library_assistant_ensure_session');
  assert.equal(first.workspaceId, shown);
  assert.deepEqual(second, first);
  assert.equal(await page.getByTestId('skill-assistant-error').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
