// The workbench chat against the real program: a case imported through the
// path field, its workbench opened; a message sent before any AI service is
// set up is recorded but not handed over, and one over the length limit is
// refused, each with the back end's reason and the typed text kept; a
// passage selected in a filed document is quoted into the composer and goes
// with the message, kept with the text when the turn is not handed over.
//
//   node workbench_chat_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, importThroughPage } from './harness.mjs';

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
  assert.match(await note(page).textContent(), /没能交给助手：\S+/);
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
  await page.waitForFunction(() => /没能交给助手/.test(document.querySelector('[data-testid="chat-note"]')?.textContent ?? ''), null, { timeout: 60000 });
  assert.doesNotMatch(await note(page).textContent(), /格式不符合要求/);
  assert.equal(await field(page, 'chat-input').inputValue(), '这张借条能证明什么？');
  assert.match(await page.getByTestId('chat-quote').textContent(), /出具借条/);
  assert.equal(await page.getByTestId('chat-user-turn').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
