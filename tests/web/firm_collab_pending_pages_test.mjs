// The 待确认 bar of 所内协同 with two lawyers: A is the program under test,
// B a second copy of the program on a data home of its own, both signed in
// to our collaboration server on 127.0.0.1. A's agent (an independent
// session on A's case, the stand-in model calling the collaboration tools)
// prepares a message with an attachment and a revised draft; A sends,
// cancels and reads the warnings on the bar; B receives.
//
//   node firm_collab_pending_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { crc32 } from 'node:zlib';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const work = process.env.QM_WORK;
const a = runtimeInfo();
const invokeA = invoker(a);
const serverProgram = process.env.QM_FIRM_COLLAB_SERVER;

// Our collaboration server in a scratch folder.
const data = join(work, 'collab-server');
mkdirSync(data, { recursive: true });
const server = spawn(serverProgram, ['serve', '--data', data, '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once('line', (line) => resolve(line.replace(/^listening /, '')));
  server.once('exit', () => reject(new Error('the collaboration server did not start')));
});
const invite = (login, display) => execFileSync(serverProgram, ['invite', login, display, '--data', data], { encoding: 'utf8' }).trim();

// Lawyer B: the same program on a home of its own, stopped at the end.
const bHome = join(work, 'lawyer-b');
const bRoot = join(bHome, '.local', 'share', 'QuillMark 5', 'data');
const bInfoPath = join(bRoot, 'v5', 'runtime', 'loopback-ipc.json');
mkdirSync(join(bHome, '.local', 'share'), { recursive: true });
const programB = spawn(process.env.QM_PROGRAM, ['--loopback-ipc'], {
  env: { ...process.env, HOME: bHome, XDG_DATA_HOME: join(bHome, '.local', 'share') },
  stdio: ['ignore', 'ignore', 'inherit'],
});
process.on('exit', () => {
  server.kill('SIGKILL');
  programB.kill('SIGKILL');
});
await until('lawyer B\'s program listening', async () => existsSync(bInfoPath) && readFileSync(bInfoPath, 'utf8').length > 0, 60000);
const b = { ...JSON.parse(readFileSync(bInfoPath, 'utf8')), dataRoot: bRoot };
const invokeB = invoker(b);

// A Word package of stored parts, enough for the revision comparison.
function docx(paragraphs) {
  const xml = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
    `<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${paragraphs}</w:body></w:document>`;
  const parts = [['word/document.xml', Buffer.from(xml)]];
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, bytes] of parts) {
    const n = Buffer.from(name);
    const crc = crc32(bytes);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(0x21, 12); // 1980-01-01
    head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(bytes.length, 18);
    head.writeUInt32LE(bytes.length, 22);
    head.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(bytes.length, 20);
    central.writeUInt32LE(bytes.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(head, n, bytes);
    centrals.push(central, n);
    offset += 30 + n.length + bytes.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(parts.length, 8); end.writeUInt16LE(parts.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}
const p = (text) => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;
const openInsertion = '<w:p><w:ins w:id="1" w:author="李律师" w:date="2024-03-01T08:00:00Z"><w:r><w:t>违约金按日万分之五</w:t></w:r></w:ins></w:p>';

// A's case folder, with the defence that goes to B.
const caseA = join(work, '张三诉李四');
mkdirSync(join(caseA, '证据'), { recursive: true });
writeFileSync(join(caseA, '起诉状.txt'), '原告张三诉被告李四');
const defence = join(caseA, '证据', '答辩状.docx');
const original = docx(p('第一条') + openInsertion + openInsertion);
writeFileSync(defence, original);
const shared = join(caseA, '所内协同', '张三诉李四');

// A's agent: each request of the lawyer is one collaboration tool call; the
// tool's answer is kept and the agent then replies with a line of its own.
const toolResults = [];
const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const calls = {
  发给李律师: { name: 'firm_collab_send', arguments: { to: ['li'], want: 'look', body: '请看一下答辩状', files: [defence] } },
  再发一次: { name: 'firm_collab_send', arguments: { to: ['li'], body: '第二次发送，等主人取消', files: [] } },
  看看留言: { name: 'firm_collab_inbox', arguments: {} },
  回传修订稿: {
    name: 'firm_collab_push_revision',
    arguments: { revised_path: '答辩状-修订.docx', target_path: '答辩状.docx', note: '第二版', notify: { body: '改好了', to: ['li'] } },
  },
};
let callNo = 0;
const model = await startFakeModelServer({
  key: 'sk-firm-collab',
  respond: (request) => {
    const messages = request.messages ?? [];
    const user = textOf([...messages].reverse().find((m) => m.role === 'user')?.content);
    const wanted = Object.entries(calls).find(([said]) => user.includes(said));
    if (!wanted) return null;
    const last = messages[messages.length - 1];
    if (last?.role === 'tool') {
      toolResults.push(textOf(last.content));
      return { content: '好的，已经处理。' };
    }
    return { toolCalls: [{ id: `call-${++callNo}`, name: wanted[1].name, arguments: JSON.stringify(wanted[1].arguments) }] };
  },
});

const { check, finish } = await startBrowser();

// Asks A's agent in its case session and waits for the agent's reply.
let sessionId = '';
async function askAgent(page, text) {
  const before = toolResults.length;
  await openRoute(page, a, '/independent');
  await page.locator(`[data-testid="independent-session"]`).first().click();
  await field(page, 'chat-input').fill(text);
  await page.getByTestId('chat-send').click();
  await until(`the agent's answer to ${text}`, async () => toolResults.length > before, 120000);
  await page.getByTestId('chat-send').waitFor({ timeout: 60000 });
  return toolResults[toolResults.length - 1];
}

let projectId = 0;
let caseB = '';
await check('two lawyers: A invites B to the case, B binds a case of its own', async (page, problems) => {
  await invokeA('firm_collab_login', { loginString: invite('zhang', '张律师') });
  await invokeB('firm_collab_login', { loginString: invite('li', '李律师') });
  const caseIdA = await importThroughPage(page, a, caseA);
  assert.ok(caseIdA);
  const invited = await invokeA('firm_collab_invite_to_case', { caseId: caseIdA, projectName: '张三诉李四', logins: ['li'] });
  projectId = invited.binding.projectId;
  const folderB = join(work, '李四案');
  mkdirSync(folderB, { recursive: true });
  writeFileSync(join(folderB, '委托书.txt'), '委托李律师');
  caseB = await importThroughPage(page, b, folderB);
  assert.ok(caseB);
  await invokeB('firm_collab_bind_case', { projectId, caseId: caseB });

  await addVerifiedProvider(page, a, model.url, 'sk-firm-collab');
  await invokeA('independent_pi_acknowledge_risk', { ack: { app_version: '0.5.0', revision: '2026-10-25', acknowledged_at: new Date().toISOString() } });
  sessionId = (await invokeA('independent_pi_create_case_session', { input: { caseId: caseIdA } })).id;
  assert.ok(sessionId);
  assert.deepEqual(problems, []);
});

await check('待确认: the agent\'s message with its attachment waits on the bar; 发送 delivers it to B', async (page, problems) => {
  const answer = await askAgent(page, '把答辩状发给李律师');
  assert.match(answer, /已放进待确认/);
  // Nothing has left A yet.
  assert.equal((await invokeB('firm_collab_inbox', { all: true })).filter((m) => m.kind === 'user').length, 0);
  const bar = page.getByTestId('firm-collab-pending-bar');
  await bar.waitFor({ timeout: 30000 });
  assert.match(await bar.textContent(), /有 1 条 Agent 准备发给同事的内容等你确认/);
  // A fresh load of another page still shows what waits.
  await openRoute(page, a, '/home');
  await bar.waitFor({ timeout: 30000 });
  await page.getByTestId('firm-collab-pending-open').click();
  const item = page.locator('[data-pending]');
  await item.waitFor({ timeout: 30000 });
  assert.match(await item.textContent(), /给 李律师 的留言，附 1 个文件/);
  assert.match(await item.textContent(), /请看一下答辩状/);
  assert.match(await item.textContent(), /附件：答辩状\.docx（确认后先复制进协同子目录）/);
  assert.equal(await bar.count(), 0);
  await item.getByTestId('fc-confirm').click();
  const outcome = page.getByTestId('fc-outcome');
  await outcome.waitFor({ timeout: 60000 });
  assert.match(await outcome.textContent(), /已发给 李律师（留言 #\d+，附 1 个文件）/);
  await item.waitFor({ state: 'detached', timeout: 30000 });
  assert.deepEqual(readFileSync(join(shared, '答辩状.docx')), original);

  // B receives the message, and the file waits on B's case page.
  const bPage = await page.context().newPage();
  await openRoute(bPage, b, '/firm-collab');
  const message = bPage.locator('[data-message]').filter({ hasText: '请看一下答辩状' });
  await message.waitFor({ timeout: 30000 });
  assert.match(await message.textContent(), /张律师（Agent 代发）/);
  assert.match(await message.textContent(), /附件：答辩状\.docx（第 1 版）/);
  await openRoute(bPage, b, `/case/${caseB}`);
  await bPage.click('#tab-firm-collab');
  const file = bPage.locator('[data-file="答辩状.docx"]');
  await file.waitFor({ timeout: 30000 });
  assert.equal(await file.getAttribute('data-state'), 'remote_only');
  assert.deepEqual(problems, []);
});

await check('待确认: 取消 sends nothing and the agent is told on its next collaboration tool', async (page, problems) => {
  assert.match(await askAgent(page, '再发一次给李律师'), /已放进待确认/);
  await openRoute(page, a, '/firm-collab');
  const item = page.locator('[data-pending]').filter({ hasText: '第二次发送' });
  await item.waitFor({ timeout: 30000 });
  await item.getByTestId('fc-cancel').click();
  await item.waitFor({ state: 'detached', timeout: 30000 });
  assert.match(await page.getByTestId('fc-pending').textContent(), /你点「发送」才会发出/);
  assert.equal((await invokeB('firm_collab_inbox', { all: true })).filter((m) => m.body.includes('第二次发送')).length, 0);
  const next = await askAgent(page, '看看留言');
  assert.match(next, /你提交的给 李律师 的留言：主人在.*里点了「取消」，没有发出/);
  assert.deepEqual(problems, []);
});

await check('待确认: a revised draft that accepted open insertions carries its warning; once sent it is version 2', async (page, problems) => {
  // The draft has both open insertions of the shared file simply accepted.
  const revised = docx(p('第一条') + p('违约金按日万分之五') + p('违约金按日万分之五') + p('新增一段'));
  writeFileSync(join(shared, '答辩状-修订.docx'), revised);
  const lost = '原文件里有 2 处还没接受或拒绝的修订，在回传稿里不见了（被直接接受或丢弃）';
  const answer = await askAgent(page, '回传修订稿');
  assert.ok(answer.includes(lost), answer);

  await openRoute(page, a, '/firm-collab');
  const item = page.locator('[data-pending]');
  await item.waitFor({ timeout: 30000 });
  assert.match(await item.textContent(), /回传修订稿「答辩状\.docx」，通知 李律师/);
  assert.equal((await item.locator('.warn').textContent()).trim(), `注意：${lost}`);
  await item.getByTestId('fc-confirm').click();
  const outcome = page.getByTestId('fc-outcome');
  await outcome.waitFor({ timeout: 60000 });
  assert.match(await outcome.textContent(), /修订稿已上传为「答辩状\.docx」第 2 版；修订稿副本已收进「产出\/过程稿\/答辩状-修订\.docx」，已通知 李律师/);
  assert.deepEqual(readFileSync(join(caseA, '产出', '过程稿', '答辩状-修订.docx')), revised);

  // B pulls version 2.
  await invokeB('firm_collab_pull', { caseId: caseB });
  const files = await invokeB('firm_collab_files', { caseId: caseB });
  const entry = files.files.find((f) => f.path === '答辩状.docx');
  assert.equal(entry.localState, 'same');
  const binding = await invokeB('firm_collab_case_binding', { caseId: caseB });
  assert.deepEqual(readFileSync(join(binding.folder, '答辩状.docx')), revised);
  assert.deepEqual(problems, []);
});

programB.kill('SIGTERM');
await new Promise((resolve) => (programB.exitCode !== null ? resolve() : programB.once('exit', resolve)));
await finish();
