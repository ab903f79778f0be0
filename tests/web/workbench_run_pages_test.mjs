// A workbench run against the real program and a scripted model: the
// turn's tool calls show in the transcript, the chat pauses the run and
// "继续" carries it on from its checkpoint to its answer; a run paused again
// is continued from the task center's card.
//
//   node workbench_run_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, importThroughPage } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const work = process.env.QM_WORK;

const folder = join(work, '钱一诉孙二借款合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '借条.txt'), '今借到钱一人民币五万元，孙二，二〇二四年四月一日。');

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const lastUser = (request) => textOf([...(request.messages ?? [])].reverse().find((m) => m.role === 'user')?.content);
const systemOf = (request) => textOf((request.messages ?? []).find((m) => m.role === 'system')?.content);

// A workbench turn (its tools hold the workspace documents) lists the
// case's documents, then thinks for a long time: the page pauses it there.
// A resumed run (its prompt carries the resume block) lists them again and
// answers.
const resumedTurns = [];
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-run-page',
  respond: (request) => {
    const system = systemOf(request);
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('list_artifacts')) return null;
    const afterTool = (request.messages ?? []).at(-1)?.role === 'tool';
    if (!afterTool) return { toolCalls: [{ id: `call-${Date.now()}`, name: 'list_case_docs', arguments: '{}' }] };
    if (system.includes('恢复任务')) {
      resumedTurns.push({ user: lastUser(request), system, tools });
      return { content: '借条载明借款五万元，出具日期为二〇二四年四月一日。' };
    }
    return { content: '仍在核对', delayMs: 120000 };
  },
});

const { check, finish } = await startBrowser();
let workspaceId = '';

async function sendAndPause(page, text) {
  await field(page, 'chat-input').fill(text);
  await page.getByTestId('chat-send').click();
  // The tool call shows while the run goes on.
  await page.locator('[data-testid="live-tool-call"], [data-testid="tool-call"][data-tool="list_case_docs"]').first()
    .waitFor({ timeout: 120000 });
  await page.getByTestId('chat-pause').waitFor({ timeout: 60000 });
  await page.getByTestId('chat-pause').click();
  await page.locator('[data-testid="chat-resume"], [data-testid="chat-control-note"]').first().waitFor({ timeout: 60000 })
    .catch(async (err) => {
      const lines = await page.getByTestId('chat-run-state').allTextContents();
      const control = await page.getByTestId('chat-run-control').allTextContents();
      throw new Error(`${err.message}\nrun lines: ${lines.join(' | ')}\ncontrol: ${control.join(' | ')}`);
    });
  if (await page.getByTestId('chat-control-note').count()) assert.fail(await page.getByTestId('chat-control-note').textContent());
}

await check('the chat pauses a run and continues it from its checkpoint, with its tool calls in the transcript', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('运行测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-run-page');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });

  await sendAndPause(page, '借条写了多少钱？');
  assert.match(await page.getByTestId('chat-run-control').textContent(), /已暂停/);

  await page.getByTestId('chat-resume').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('五万元')), null, { timeout: 120000 });
  assert.equal(await page.getByTestId('chat-control-note').count(), 0);
  assert.equal(resumedTurns.length, 1);
  assert.match(resumedTurns[0].user, /^继续已暂停任务。目标：\S/);
  assert.match(resumedTurns[0].system, /<CHECKPOINT>\{/);
  assert.ok(resumedTurns[0].tools.includes('list_case_docs'), resumedTurns[0].tools.join(','));
  assert.ok(!resumedTurns[0].tools.includes('run_execution_lead_research'));

  // Reloaded, the stored transcript keeps the resumed turn's tool call.
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.locator('[data-testid="tool-call"][data-tool="list_case_docs"]').first().waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('chat-resume').count(), 0, 'nothing is left to continue');
  assert.deepEqual(problems, []);
});

await check('a paused run is continued from the task center', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('chat-composer').waitFor({ timeout: 30000 });
  await sendAndPause(page, '再核对一次借款日期');

  await openRoute(page, info, '/tasks');
  const resume = page.locator('[data-status="paused"] [data-action="workbench-resume"]').first();
  await resume.waitFor({ timeout: 30000 });
  await resume.click();
  await page.waitForFunction(() => !document.querySelector('[data-status="paused"] [data-action="workbench-resume"]'), null, { timeout: 120000 });
  assert.equal(await page.locator('[data-test="task-action-error"]').count(), 0);
  for (let i = 0; i < 600 && resumedTurns.length < 2; i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.equal(resumedTurns.length, 2);

  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .filter((x) => x.textContent.includes('五万元')).length >= 2, null, { timeout: 120000 });
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
