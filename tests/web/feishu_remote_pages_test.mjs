// The phone's work on the desk, against the real program, its channel
// process and our runtime, with the Feishu open-platform stand-in and a
// stand-in model on 127.0.0.1: a free question from the phone runs in a new
// "远程对话" of 飞书手机助理 and ends asking the lawyer; 工作台 shows that
// workspace with the conversation, its run and the task it came from, and
// the question waiting. The withdrawal is refused with the command's own
// reasons (a malformed request, a stale revision, an answer being submitted
// from the phone), then goes through: the question shows as withdrawn, the
// task as timed out, and the phone's card says "等待已超时". The next
// question from the phone is answered at the desk, and the conversation's
// messages open there to be read, with nothing to write into them. A
// question of a desk conversation is withdrawn from its card in the chat the
// same way.
//
//   node feishu_remote_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { randomUUID } from 'node:crypto';
import { addVerifiedProvider, field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const fakeProgram = process.env.QM_FAKE_FEISHU;
if (!fakeProgram) {
  console.error('feishu_remote_pages_test: QM_FAKE_FEISHU names no stand-in');
  process.exit(2);
}
const work = process.env.QM_WORK;
mkdirSync(work, { recursive: true });

// The stand-in: one JSON line with its base address, then one answer per request.
const fake = spawn(fakeProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const fakeLines = createInterface({ input: fake.stdout });
const waiting = [];
fakeLines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
const ask = (request) => {
  const answer = new Promise((resolve) => waiting.push(resolve));
  if (request) fake.stdin.write(`${JSON.stringify(request)}\n`);
  return answer;
};
const served = await ask(null);
let eventNo = 0;
const LAWYER = 'ou_lawyer000001';
const phoneSays = (text) => ask({ op: 'text', event: `ev_${++eventNo}`, openId: LAWYER, chatId: 'oc_chat1', text });
const sends = () => ask({ op: 'sends' });
const updates = () => ask({ op: 'updates' });

const v5Path = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(v5Path, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), feishu_open_base_url: served.base };
writeFileSync(v5Path, JSON.stringify(v5, null, 2), { mode: 0o600 });

// The model: in a phone turn (the mobile tools offered) it lists the cases,
// then asks the lawyer one plain choice; anything else gets a short text.
const QUESTION = '要先看哪一件案子的进展？';
const DESK_QUESTION = '我方是原告还是被告？';
const toolNames = (request) => (request.tools ?? []).map((t) => t.function?.name ?? t.name);
const model = await startFakeModelServer({
  key: 'sk-feishu-remote',
  respond: (request) => {
    const messages = request.messages ?? [];
    const last = messages[messages.length - 1];
    // At the desk: asked to, it asks the lawyer first.
    if (!toolNames(request).includes('list_mobile_cases')) {
      const said = typeof last?.content === 'string' ? last.content : JSON.stringify(last?.content ?? '');
      if (last?.role === 'user' && said.includes('先问我'))
        return { toolCalls: [{ id: 'call_desk_ask', name: 'ask_user', arguments: JSON.stringify({
          questions: [{ question: DESK_QUESTION, options: ['原告', '被告'], allow_input: false, multiple: false }],
        }) }] };
      return null;
    }
    if (last?.role === 'user') return { toolCalls: [{ id: 'call_cases', name: 'list_mobile_cases', arguments: '{}' }] };
    // Asked once for each message from the phone.
    const since = messages.slice(messages.map((m) => m.role).lastIndexOf('user'));
    const asked = since.some((m) => (m.tool_calls ?? []).some((c) => c.function?.name === 'ask_user'));
    if (last?.role === 'tool' && !asked)
      return {
        toolCalls: [{ id: 'call_ask', name: 'ask_user', arguments: JSON.stringify({
          questions: [{ question: QUESTION, options: ['周九诉吴十借款纠纷', '都看一下'], allow_input: false, multiple: false }],
        }) }],
      };
    return { content: '好的。' };
  },
});

// The business database, for the one state the page cannot bring about at a
// chosen moment: an answer from the phone in the middle of being submitted.
const databaseFile = join(info.dataRoot, 'v5', 'quillmark.db');
const sql = (statement) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', databaseFile, statement], { encoding: 'utf8' }).trim();

const runner = await startBrowser();
const byTest = (page, id) => page.getByTestId(id);

await runner.check('the phone is bound and given a grant', async (page, problems) => {
  // Saving the application may start the bot by itself.
  await invoke('begin_feishu_registration', { appId: 'cli_test_app', appSecret: 'test-app-secret' });
  await invoke('start_feishu_bot').catch((err) => assert.match(String(err), /飞书机器人已在运行/));
  await until('the channel connected', async () => (await invoke('feishu_bot_status')).connectionState !== 'disconnected', 60000);
  const code = (await invoke('feishu_bot_status')).pairingCode;
  assert.match(code ?? '', /^\S{4,}$/);
  await until('the pairing request seen', async () => {
    if ((await invoke('feishu_bot_status')).pendingIdentity) return true;
    await phoneSays(`绑定 ${code}`);
    await new Promise((r) => setTimeout(r, 2000));
    return !!(await invoke('feishu_bot_status')).pendingIdentity;
  }, 60000);
  await invoke('confirm_feishu_bot_binding');

  await addVerifiedProvider(page, info, model.url, 'sk-feishu-remote');
  const folder = join(work, '周九诉吴十借款纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告周九诉被告吴十民间借贷纠纷一案，请求被告返还借款五万元。');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const status = await invoke('confirm_feishu_selected_write_grant', {
    input: { caseIds: [caseId], workspaceIds: [], allowedSkillNames: [], paidLimit: 0, ttl: '7d', confirmAllCapabilities: true },
  });
  assert.equal(status.enabled, true);
  assert.deepEqual(problems, []);
});

let pending = null;
let mobile = null;

await runner.check('a question from the phone waits in a 远程对话 of 飞书手机助理', async (page, problems) => {
  // 工作台 before the phone has said anything: the workspace and no conversation yet.
  await openRoute(page, info, '/workbench');
  await byTest(page, 'mobile-assistant').waitFor({ timeout: 30000 });
  assert.equal(await byTest(page, 'remote-conversations').count(), 0);

  await phoneSays('我手上有哪些案子？');
  pending = await until('the question asked', async () => {
    const list = await invoke('workbench_list_pending_user_inputs_v5');
    return list.find((p) => p.state === 'pending' && JSON.stringify(p.questions).includes(QUESTION));
  }, 120000);
  mobile = await invoke('list_remote_conversations_v5');
  assert.equal(mobile.title, '飞书手机助理');
  assert.equal(mobile.conversations.length, 1);
  const [conversation] = mobile.conversations;
  assert.equal(conversation.sessionId, pending.sessionId);
  assert.equal(pending.workspaceId, mobile.workspaceId);
  // The task completed with its question handed to the phone, as buttons.
  const parent = await until('the task waiting on the phone', async () => {
    const view = await invoke('list_remote_conversations_v5');
    return view.conversations[0].tasks.find((t) => t.kind === 'send_message' && t.resultKind === 'waiting_user_input');
  }, 60000);
  assert.equal(parent.state, 'completed');
  assert.equal(parent.text, '我手上有哪些案子？');
  assert.equal(parent.runId, pending.runId);
  await until('the waiting card on the phone', async () => {
    const all = [...(await sends()), ...(await updates())];
    return all.some((s) => s.content.includes(QUESTION) && s.content.includes('都看一下'));
  }, 60000);

  await openRoute(page, info, '/workbench');
  const panel = byTest(page, 'remote-conversations');
  await panel.waitFor({ timeout: 30000 });
  assert.match(await byTest(page, 'mobile-assistant').innerText(), /飞书手机助理/);
  const run = panel.getByTestId('remote-run').filter({ has: page.locator(`[data-task-id="${parent.taskId}"]`) });
  assert.equal(await run.getAttribute('data-run-id'), pending.runId);
  assert.match(await run.innerText(), /已完成/);
  assert.match(await run.getByTestId('remote-run-task').innerText(), /来自手机任务「提问：我手上有哪些案子？」：已完成 · 等待回答/);
  const question = panel.getByTestId('remote-question');
  assert.equal(await question.getAttribute('data-request-id'), pending.id);
  assert.match(await question.innerText(), new RegExp(QUESTION));

  // The workspace's own page shows the same.
  await byTest(page, 'mobile-assistant-open').click();
  await page.waitForURL(new RegExp(`#/workbench/${mobile.workspaceId}`));
  await page.getByTestId('workbench-panel').waitFor({ timeout: 30000 });
  const inWorkspace = page.getByTestId('remote-conversation');
  await inWorkspace.waitFor({ timeout: 30000 });
  assert.equal(await inWorkspace.getAttribute('data-session-id'), pending.sessionId);
  await inWorkspace.getByTestId('remote-question').waitFor();
  assert.deepEqual(problems, []);
});

await runner.check('a withdrawal is refused with its reason, then closes the question and its card', async (page, problems) => {
  const input = (over) => ({ workspaceId: pending.workspaceId, sessionId: pending.sessionId, pendingRequestId: pending.id,
    expectedPendingRevision: pending.revision, ...over });
  const cancel = (over) => invoke('workbench_cancel_user_input_v5', { input: input(over) });
  // What the command answers, reason included, for a request the page would never send.
  const refusals = [
    [{ pendingRequestId: 'abc' }, 'workbench_user_input_cancel_rejected', '取消请求的格式不对，请刷新后再试'],
    [{ expectedPendingRevision: 0 }, 'workbench_user_input_cancel_rejected', '取消请求的格式不对，请刷新后再试'],
    [{ expectedPendingRevision: pending.revision + 1 }, 'workbench_user_input_cancel_stale', '这个问题刚刚有更新，请刷新后再试'],
    [{ sessionId: randomUUID() }, 'workbench_user_input_cancel_not_found', '找不到这个问题，可能已被清理，请刷新后再试'],
  ];
  for (const [over, code, reason] of refusals) assert.deepEqual(await cancel(over), { status: 'rejected', code, reason }, JSON.stringify(over));

  await openRoute(page, info, `/workbench/${mobile.workspaceId}`);
  const question = page.getByTestId('remote-question');
  await question.waitFor({ timeout: 30000 });

  // An answer from the phone is being submitted: the withdrawal waits for it.
  sql(`UPDATE workbench_user_input_requests SET state = 'claimed', answer_operation_request_id = '${randomUUID()}' WHERE request_id = '${pending.id}'`);
  await page.getByTestId('remote-refresh').click();
  await until('the answer shown as being submitted', async () => (await question.getAttribute('data-state')) === 'claimed', 30000);
  assert.equal(await question.getByTestId('remote-question-state').innerText(), '回答正在提交');
  await question.getByTestId('remote-question-cancel').click();
  await question.getByTestId('remote-question-error').waitFor({ timeout: 30000 });
  assert.equal(await question.getByTestId('remote-question-error').innerText(), '未能取消：这个问题的回答正在提交，请稍等片刻再试');
  assert.equal(await question.getAttribute('data-withdrawn'), 'false');

  // The submission fell through; the question is open again and is withdrawn.
  sql(`UPDATE workbench_user_input_requests SET state = 'pending', answer_operation_request_id = NULL WHERE request_id = '${pending.id}'`);
  const before = (await updates()).length;
  await question.getByTestId('remote-question-cancel').click();
  await question.getByTestId('remote-question-withdrawn').waitFor({ timeout: 30000 });
  assert.equal(await question.getByTestId('remote-question-error').count(), 0);
  assert.equal(sql(`SELECT state || ':' || revision FROM workbench_user_input_requests WHERE request_id = '${pending.id}'`),
    `cancelled:${pending.revision + 1}`);

  // The phone task timed out and its card says so.
  const taskState = page.getByTestId('remote-run-task').getByTestId('remote-task-state');
  await until('the task shown as timed out', async () => /已完成 · 等待已超时/.test(await taskState.innerText()), 30000);
  const card = await until('the closing card', async () => (await updates()).slice(before).find((u) => u.content.includes('等待已超时')), 60000);
  assert.match(card.content, /本次选择已超时，请在桌面工作台重新发起或继续处理。/);
  const view = await invoke('list_remote_conversations_v5', { workspaceId: mobile.workspaceId });
  const parent = view.conversations[0].tasks.find((t) => t.kind === 'send_message');
  assert.deepEqual([parent.state, parent.resultKind, parent.resultCode], ['completed', 'timed_out', 'request_timed_out']);

  // Withdrawn again: the command's own reason.
  assert.deepEqual(await cancel({ expectedPendingRevision: pending.revision + 1 }),
    { status: 'rejected', code: 'workbench_user_input_cancel_already_cancelled', reason: '这个问题已经取消过了' });
  assert.deepEqual(problems, []);
});

await runner.check('the next phone question is answered at the desk, and the conversation reads there', async (page, problems) => {
  await phoneSays('再看看我手上的案子');
  const second = await until('the second question asked', async () =>
    (await invoke('workbench_list_pending_user_inputs_v5')).find((p) => p.state === 'pending' && p.id !== pending.id
      && JSON.stringify(p.questions).includes(QUESTION)), 120000);
  assert.equal(second.sessionId, pending.sessionId);

  await openRoute(page, info, `/workbench/${mobile.workspaceId}`);
  const question = page.locator(`[data-testid="remote-question"][data-request-id="${second.id}"]`);
  await question.waitFor({ timeout: 30000 });
  assert.equal(await question.getByTestId('remote-question-answer').isDisabled(), true);
  await question.getByTestId('remote-question-option').filter({ hasText: '都看一下' }).click();
  await question.getByTestId('remote-question-answer').click();
  await question.getByTestId('remote-question-answered').waitFor({ timeout: 30000 });
  assert.equal(await question.getByTestId('remote-question-answer-note').count(), 0);
  // Taken by the desk's answer: the phone's card can no longer answer it.
  const [state, claimedBy] = sql(`SELECT state || '|' || COALESCE(answer_operation_request_id, '') FROM workbench_user_input_requests WHERE request_id = '${second.id}'`).split('|');
  assert.ok(['claimed', 'answered'].includes(state), state);
  assert.match(claimedBy, /^[0-9a-f-]{36}$/);
  // The answer continues the run in the same conversation.
  await until('the continuation run', async () => {
    const view = await invoke('list_remote_conversations_v5', { workspaceId: mobile.workspaceId });
    return view.conversations[0].runs.some((r) => r.runId === second.runId && r.runEpoch > 1);
  }, 120000);

  // The conversation's messages: the phone's words and the desk's answer, to read only.
  const conversation = page.getByTestId('remote-conversation');
  await conversation.getByTestId('remote-conversation-open').click();
  const transcript = conversation.getByTestId('remote-transcript');
  await transcript.getByTestId('remote-message').first().waitFor({ timeout: 30000 });
  const said = await transcript.getByTestId('remote-message').evaluateAll((els) =>
    els.map((e) => `${e.getAttribute('data-role')}:${e.textContent}`));
  for (const words of ['我手上有哪些案子？', '再看看我手上的案子', `${QUESTION} → 都看一下`])
    assert.ok(said.some((line) => line.startsWith('user:') && line.includes(words)), `${words} in ${JSON.stringify(said)}`);
  assert.ok(said.some((line) => line.startsWith('assistant:')), JSON.stringify(said));
  assert.equal(await transcript.locator('textarea, input').count(), 0);
  assert.match(await transcript.innerText(), /手机上的对话只能在这里查看/);
  // Only a conversation of the phone reads this way.
  await assert.rejects(invoke('read_remote_conversation_v5', { workspaceId: mobile.workspaceId, conversationId: randomUUID() }),
    /找不到这个远程对话/);
  assert.deepEqual(problems, []);
});

await runner.check('at the desk, a question of the conversation is withdrawn from its card', async (page, problems) => {
  await openRoute(page, info, `/workbench/${mobile.workspaceId}`);
  await page.getByTestId('conversation-create').click();
  await page.locator('[data-testid="conversation"][data-active="true"]').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('请先问我一个问题');
  await page.getByTestId('chat-send').click();
  const card = page.getByTestId('chat-question').filter({ hasText: DESK_QUESTION });
  await card.waitFor({ timeout: 120000 });
  const asked = await until('the desk question listed', async () =>
    (await invoke('workbench_list_pending_user_inputs_v5')).find((p) => JSON.stringify(p.questions).includes(DESK_QUESTION)), 60000);

  sql(`UPDATE workbench_user_input_requests SET state = 'claimed', answer_operation_request_id = '${randomUUID()}' WHERE request_id = '${asked.id}'`);
  await card.getByTestId('chat-question-cancel').click();
  await until('the refusal', async () => (await card.getByTestId('chat-question-error').count()) > 0, 30000);
  assert.equal(await card.getByTestId('chat-question-error').innerText(), '未能取消：这个问题的回答正在提交，请稍等片刻再试');
  assert.equal(await card.getAttribute('data-answered'), 'false');

  sql(`UPDATE workbench_user_input_requests SET state = 'pending', answer_operation_request_id = NULL WHERE request_id = '${asked.id}'`);
  await card.getByTestId('chat-question-cancel').click();
  await card.getByTestId('chat-question-cancelled').waitFor({ timeout: 30000 });
  assert.equal(await card.getAttribute('data-answered'), 'true');
  assert.equal(await card.getByTestId('chat-question-error').count(), 0);
  assert.equal(sql(`SELECT state FROM workbench_user_input_requests WHERE request_id = '${asked.id}'`), 'cancelled');
  // A desk conversation is not one of the phone's.
  const view = await invoke('list_remote_conversations_v5', { workspaceId: mobile.workspaceId });
  assert.equal(view.conversations.length, 1);
  assert.deepEqual(problems, []);
});

await invoke('stop_feishu_bot');
fake.stdin.end();
await model.close?.();
await runner.finish();
