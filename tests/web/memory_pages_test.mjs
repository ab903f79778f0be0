// 设置 → 记忆 against the real program on a fresh home: the DeepSeek notice
// and the capture status, the reminder once per local date, the four
// decisions on captured candidates in the commands' own words, restoring a
// replaced memory, and the lawyer's own memories.
//
//   node memory_pages_test.mjs <runtime file> <data folder>   (QM_SEED_MEMORY_CANDIDATES: the seed program)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const seedProgram = process.env.QM_SEED_MEMORY_CANDIDATES;
if (!seedProgram) {
  console.error('memory_pages_test: QM_SEED_MEMORY_CANDIDATES names no seed program');
  process.exit(2);
}
const seeded = JSON.parse(execFileSync(seedProgram, [info.dataRoot], { encoding: 'utf8' }).trim());

const { check, finish } = await startBrowser();

async function candidate(page, text) {
  const all = page.getByTestId('memory-candidate');
  const n = await all.count();
  for (let i = 0; i < n; i += 1) {
    const c = all.nth(i);
    const box = c.locator('textarea[data-testid="candidate-content"], [data-testid="candidate-content"] textarea').first();
    if ((await box.inputValue()).includes(text)) return c;
  }
  assert.fail(`no candidate holding ${text}`);
}

async function pick(page, select, label) {
  await select.click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: label }).first().click();
}

const memoryRow = (page, text) => page.getByTestId('memory-item').filter({ hasText: text });

await check('记忆: the notice, the capture status and the reminder once a day', async (page, problems) => {
  await openRoute(page, info, '/settings/memory');
  await page.getByTestId('memory-settings').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('memory-deepseek-notice').textContent(), /发送给 DeepSeek（仅在已设置 DeepSeek 密钥时）/);
  await until('the capture status', async () => (await page.getByTestId('memory-capture-status').textContent()).trim() !== '', 15000);
  assert.equal((await page.getByTestId('memory-capture-status').textContent()).trim(), '自动捕获暂不可用；一键记住和手工新增仍可正常使用');
  await page.getByTestId('memory-reminder').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('memory-reminder').textContent(), /有 4 条 AI 记忆候选等您确认/);
  assert.equal(await page.getByTestId('memory-candidate').count(), 4);
  // The same local date again: the reminder stays away.
  await openRoute(page, info, '/settings/memory');
  await page.getByTestId('memory-candidate').first().waitFor({ timeout: 15000 });
  await page.waitForTimeout(500);
  assert.equal(await page.getByTestId('memory-reminder').count(), 0);
  assert.deepEqual(await invoke('claim_assistant_memory_candidate_reminder'), { show: false, pendingCount: 4 });
  assert.deepEqual(problems, []);
});

await check('记忆: reject, accept with a category, replace and restore, keep both', async (page, problems) => {
  await openRoute(page, info, '/settings/memory');
  await page.getByTestId('memory-candidate').first().waitFor({ timeout: 30000 });

  await (await candidate(page, '综上所述')).getByTestId('candidate-reject').click();
  await until('rejected', async () => (await page.getByTestId('memory-candidate').count()) === 3, 15000);
  assert.equal((await page.getByTestId('memory-note').textContent()).trim(), '已丢弃这条候选。');

  const unclassified = await candidate(page, '结论一律放在开头');
  await unclassified.getByTestId('candidate-accept').click();
  await page.getByTestId('memory-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('memory-error').textContent(), /请先为候选选择正确分类/);
  await pick(page, unclassified.getByTestId('candidate-category'), '写作风格');
  await unclassified.locator('input[data-testid="candidate-applies"], [data-testid="candidate-applies"] input').first().fill('起草');
  await unclassified.getByTestId('candidate-accept').click();
  await memoryRow(page, '结论一律放在开头').waitFor({ timeout: 15000 });
  assert.equal((await memoryRow(page, '结论一律放在开头').getByTestId('memory-content').textContent()).trim(), '结论一律放在开头\n适用范围：起草');

  // Replace: the old memory is superseded; restoring it sends the new one back.
  await (await candidate(page, '对方当事人')).getByTestId('candidate-replace').click();
  await until('replaced', async () => (await memoryRow(page, '称对方为“被告”').getAttribute('data-status')) === 'superseded', 15000);
  assert.equal(await memoryRow(page, '对方当事人').getAttribute('data-status'), 'active');
  await memoryRow(page, '称对方为“被告”').getByTestId('memory-restore').click();
  await until('restored', async () => (await memoryRow(page, '称对方为“被告”').getAttribute('data-status')) === 'active', 15000);
  assert.equal(await memoryRow(page, '对方当事人').getAttribute('data-status'), 'superseded');

  // Keep both: both applies-to texts are needed.
  const both = await candidate(page, '事实部分可以写长一些');
  await both.getByTestId('candidate-keep-both').click();
  await until('the refusal', async () => /请写清现有记忆的适用范围/.test(await page.getByTestId('memory-error').textContent()), 15000);
  await both.locator('input[data-testid="candidate-old-applies"], [data-testid="candidate-old-applies"] input').first().fill('代理词');
  await both.locator('input[data-testid="candidate-new-applies"], [data-testid="candidate-new-applies"] input').first().fill('起诉状');
  await both.getByTestId('candidate-keep-both').click();
  await page.getByTestId('memory-no-candidates').waitFor({ timeout: 15000 });
  assert.equal((await memoryRow(page, '段落不超过五行').getByTestId('memory-content').textContent()).trim(), '段落不超过五行\n适用范围：代理词');
  assert.equal((await memoryRow(page, '事实部分').getByTestId('memory-content').textContent()).trim(), '事实部分可以写长一些\n适用范围：起诉状');
  const listed = await invoke('list_assistant_memories', {});
  assert.equal(listed.find((m) => m.id === seeded.length).appliesTo, '代理词');
  assert.deepEqual(problems, []);
});

await check('记忆: the lawyer adds, disables and deletes a memory', async (page, problems) => {
  await openRoute(page, info, '/settings/memory');
  await page.getByTestId('memory-create').waitFor({ timeout: 30000 });
  await field(page, 'memory-new-content').fill('   ');
  await page.getByTestId('memory-create').click();
  await until('the refusal', async () => (await page.getByTestId('memory-error').count()) > 0 &&
    /记忆内容不能为空/.test(await page.getByTestId('memory-error').textContent()), 15000);
  // The form keeps the input after a refusal; a real text is stored.
  await field(page, 'memory-new-content').fill('每周五整理本周新收材料');
  await page.getByTestId('memory-create').click();
  const row = memoryRow(page, '每周五整理本周新收材料');
  await row.waitFor({ timeout: 15000 });
  assert.match(await row.textContent(), /流程偏好/);
  await row.getByTestId('memory-disable').click();
  await until('disabled', async () => (await row.getAttribute('data-status')) === 'disabled', 15000);
  await row.getByTestId('memory-delete').click();
  await until('deleted', async () => (await row.count()) === 0, 15000);
  assert.ok(!(await invoke('list_assistant_memories', {})).some((m) => m.content === '每周五整理本周新收材料'));
  assert.deepEqual(problems, []);
});

await check('记忆 commands on the loopback host: refusals in their own words', async () => {
  const refused = async (command, args) => {
    try {
      await invoke(command, args);
    } catch (err) {
      return String(err.message).replace(`${command}: `, '');
    }
    return '(accepted)';
  };
  const cases = [
    [{ content: '字'.repeat(2001) }, '单条记忆不能超过 2000 字'],
    [{ content: '   ' }, '记忆内容不能为空'],
    [{ content: 'x', scope: 'case' }, '请选择案件'],
    [{ content: 'x', caseId: 'c-1' }, '全局记忆不能绑定案件'],
    [{ content: 'x', scope: 'team' }, 'scope 必须是 global 或 case'],
  ];
  for (const [input, text] of cases) assert.match(await refused('create_assistant_memory_entry', { input }), new RegExp(text), JSON.stringify(input).slice(0, 60));
  const made = await invoke('create_assistant_memory_entry', { input: { content: '字'.repeat(2000), category: ' writing ' } });
  assert.equal(made.category, 'writing');
  assert.equal((await invoke('create_assistant_memory_entry', { input: { content: 'x', category: 'style' } })).category, 'needs_review');
  assert.match(await refused('update_assistant_memory', { input: { id: made.id, status: 'Active' } }), /status 必须是 active、disabled 或 superseded/);
  assert.match(await refused('list_assistant_memories', { scope: 'x' }), /scope 必须是 all、global 或 case/);
});

await finish();
