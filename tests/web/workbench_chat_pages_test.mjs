// The workbench chat against the real program: a case imported through the
// path field, its workbench opened; a message sent before any AI service is
// set up is recorded but not handed over (the note is the run's own refusal,
// as it stands), and one over the length limit is refused, each with the
// back end's reason and the typed text kept; a
// passage selected in a filed document is quoted into the composer and goes
// with the message, kept with the text when the turn is not handed over.
// The quick tasks of the snapshot follow the case's classification (with
// the skills behind them installed by the fixture program, as the skill
// installer will) and go with blank content; once an AI service is set up, a turn's run draws its state line
// with the failure text of a model that refuses.
//
//   node workbench_chat_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, importThroughPage } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
if (!seedProgram) {
  console.error('workbench_chat_pages_test: QM_SEED_WORKBENCH_ITEM names no fixture program');
  process.exit(2);
}
const seed = (workspace, kind, title, body) =>
  execFileSync(seedProgram, [info.dataRoot, workspace, kind, title, body], { encoding: 'utf8' }).trim();

const folder = join(work, '周九诉吴十借款合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '借条.txt'), '今借到周九人民币五万元，吴十，二〇二四年三月一日。');

// The model answers everything but a workbench turn (its system prompt
// carries the model capability note), which it refuses.
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-chat-page',
  respond: (request) => {
    const system = (request.messages ?? []).find((m) => m.role === 'system');
    const text = typeof system?.content === 'string' ? system.content : JSON.stringify(system?.content ?? '');
    return text.includes('[Host 当前模型能力]') ? { status: 500, message: 'upstream overloaded' } : null;
  },
});

const { check, finish } = await startBrowser();

let workspaceId = '';
const note = (page) => page.getByTestId('chat-note');

await check('a message is refused with the back end\'s reason and stays in the box', async (page, problems) => {
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  await page.getByTestId('conversation').filter({ hasText: '新对话 1' }).waitFor({ timeout: 30000 });
  await page.getByTestId('chat-empty').waitFor();

  // No AI service yet: the turn is recorded but nobody can answer it.
  const text = '请梳理借款事实';
  await field(page, 'chat-input').fill(text);
  await page.getByTestId('chat-send').click();
  await note(page).waitFor({ timeout: 60000 });
  assert.match(await note(page).textContent(), /AI/);
  assert.doesNotMatch(await note(page).textContent(), /未发送/);
  assert.equal(await field(page, 'chat-input').inputValue(), text);
  assert.equal(await page.getByTestId('chat-user-turn').count(), 0);

  // Over the length limit: refused before it is recorded.
  const long = '长'.repeat(32769);
  await field(page, 'chat-input').fill(long);
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => /单条最多 32,768 字/.test(document.querySelector('[data-testid="chat-note"]')?.textContent ?? ''), null, { timeout: 60000 });
  assert.match(await note(page).textContent(), /^未发送：单条最多 32,768 字。长材料请拖进工作区作为附件后引用/);
  assert.equal((await field(page, 'chat-input').inputValue()).length, long.length);
  assert.deepEqual(problems, []);
});

await check('a quoted passage of the opened document goes with the message and stays when it is not handed over', async (page, problems) => {
  seed(workspaceId, 'document', '代理意见', '# 代理意见\n\n被告于二〇二四年三月一日出具借条。');
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '代理意见' }).click();
  await page.getByTestId('panel-body').waitFor({ timeout: 15000 });
  // Quoting with nothing selected in the document asks for a selection.
  await page.getByTestId('chat-quote-selection').click();
  await page.waitForFunction(() => /请先在右侧文稿中选中/.test(document.querySelector('[data-testid="chat-note"]')?.textContent ?? ''));
  await page.evaluate(() => {
    const p = [...document.querySelectorAll('[data-testid="panel-body"] p')].find((x) => x.textContent.includes('借条'));
    const range = document.createRange();
    range.selectNodeContents(p);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  });
  await page.getByTestId('chat-quote-selection').click();
  await page.getByTestId('chat-quote').waitFor();
  assert.match(await page.getByTestId('chat-quote').textContent(), /出具借条/);
  assert.match(await page.getByTestId('chat-quote').textContent(), /引自“代理意见”/);

  // The back end takes the quoted turn's shape (no format refusal) and, with
  // no AI service set up, records it without handing it over.
  await field(page, 'chat-input').fill('这张借条能证明什么？');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => /AI/.test(document.querySelector('[data-testid="chat-note"]')?.textContent ?? ''), null, { timeout: 60000 });
  assert.doesNotMatch(await note(page).textContent(), /格式不符合要求/);
  assert.equal(await field(page, 'chat-input').inputValue(), '这张借条能证明什么？');
  assert.match(await page.getByTestId('chat-quote').textContent(), /出具借条/);
  assert.equal(await page.getByTestId('chat-user-turn').count(), 0);
  assert.deepEqual(problems, []);
});

const labels = async (page) => (await page.getByTestId('chat-quick-action').allTextContents()).map((x) => x.trim());
const openWorkbench = async (page, caseId) => {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  await page.getByTestId('conversation').first().waitFor({ timeout: 30000 });
  await page.getByTestId('chat-quick-actions').waitFor({ timeout: 30000 });
};

// Every skill a quick task stands on, the case review's among them.
const SKILLS = [
  'administrative-case-analysis', 'administrative-litigation-docs', 'build-case-workpaper', 'compile-legal-basis', 'courier-tracking',
  'court-delivery-intake', 'criminal-case-analysis', 'criminal-case-review', 'criminal-evidence-review', 'criminal-procedural-docs',
  'criminal-sentencing', 'criminal-trial-prep', 'deep-case-analysis', 'diligence-checklist', 'diligence-legal-evaluation',
  'diligence-public-compare', 'diligence-section-facts', 'element-document', 'enforcement-person-lookup', 'find-similar-cases',
  'hearing-quick-lookup', 'judge-reference', 'lawyer-power', 'legal-document-writing', 'litigation-visualization',
  'simulate-opposition', 'trial-confrontation',
];

await check('the quick actions follow the case\'s classification and one goes with blank content', async (page, problems) => {
  assert.equal(seed('-', 'skills', SKILLS.join(','), '-'), String(SKILLS.length));
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('chat-quick-actions').waitFor({ timeout: 30000 });
  const civil = await labels(page);
  for (const label of ['法律依据', '请求权论证', '写起诉状', '处理法院送达']) assert.ok(civil.includes(label), `${label} in ${civil}`);
  for (const label of ['写辩护词', '清单核对', '查法条']) assert.ok(!civil.includes(label), `${label} in ${civil}`);

  // The typed text stays; the action's turn passes the back end's checks
  // and, with no AI service, is not handed over.
  await field(page, 'chat-input').fill('先别发这句');
  await page.getByTestId('chat-quick-action').filter({ hasText: '请求权论证' }).click();
  await page.waitForFunction(() => (document.querySelector('[data-testid="chat-note"]')?.textContent ?? '').trim() !== '', null, { timeout: 60000 });
  const text = (await note(page).textContent()).trim();
  assert.doesNotMatch(text, /格式不符合要求|超出当前对话允许的范围/);
  assert.match(text, /AI/);
  assert.equal(await field(page, 'chat-input').inputValue(), '先别发这句');

  // A criminal case offers its own.
  const criminalFolder = join(work, '郑十一涉嫌盗窃案');
  mkdirSync(criminalFolder, { recursive: true });
  writeFileSync(join(criminalFolder, '起诉书.txt'), '被告人郑十一于二〇二四年五月盗窃财物，价值三千元。');
  const criminalCase = await importThroughPage(page, info, criminalFolder, 'criminal');
  assert.ok(criminalCase, 'the import named its case');
  await openWorkbench(page, criminalCase);
  const criminal = await labels(page);
  for (const label of ['写辩护词', '量刑分析', '处理法院送达']) assert.ok(criminal.includes(label), `${label} in ${criminal}`);
  for (const label of ['法律依据', '请求权论证', '刑事阅卷分析']) assert.ok(!criminal.includes(label), `${label} in ${criminal}`);
  assert.deepEqual(problems, []);
});

await check('a turn\'s run draws its state line with the failure text', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('对话测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-chat-page');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('借条的出具日期是哪天？');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="chat-run-state"]')?.dataset.state === 'failed', null, { timeout: 120000 });
  const line = page.getByTestId('chat-run-state');
  assert.equal(await line.count(), 1);
  assert.match((await line.textContent()).trim(), /^失败：\S/);
  assert.equal(await page.getByTestId('chat-user-turn').count(), 1);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
