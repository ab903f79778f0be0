// 独立 Pi against the real program: the risk acknowledgement, a chat
// session in the default workspace, a folder session refused inside the
// data folder, a streamed answer from our runtime on the stand-in model, a
// turn whose first words show while the model still writes, steered and
// stopped, compaction refused for
// a session that was never persisted and done for one that was, a failed
// send, a picture refused and one sent, a PDF preview, the conversation read
// again after a reload, and a session made for a case.
//
//   node independent_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until, writePdf } from './harness.mjs';

// A 2×2 red PNG, made here so the test owns its picture.
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(2, 0);
  ihdr.writeUInt32BE(2, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const rows = Buffer.from([0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
let release = () => {};
let held = false;
const model = await startFakeModelServer({
  key: 'sk-independent-page',
  respond: (request) => {
    const last = JSON.stringify(request.messages?.[request.messages.length - 1] ?? {});
    // Only the first such turn is held: a later compaction reads the
    // conversation back and carries the same words.
    if (last.includes('慢慢写') && !held) {
      held = true;
      return { content: '第一段', streamedUntil: new Promise((r) => (release = r)) };
    }
    if (last.includes('image_url') || last.includes('data:image/png')) return { content: '图片已看到：一张小图。' };
    return { content: '您好，律师。这是独立 Pi 的回答。' };
  },
});
const { check, finish } = await startBrowser();

await check('独立 Pi: creating needs the risk acknowledgement; a chat session opens in the default workspace', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-empty').waitFor({ timeout: 30000 });
  await field(page, 'new-title').fill('   ');
  await page.getByTestId('create-submit').click();
  await page.getByTestId('create-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('create-error').textContent(), /请先确认风险：独立 Pi 可以改你电脑里几乎所有材料/);
  // The refusal opens the risk statement; confirming it makes the session
  // that was refused.
  await page.getByTestId('risk-statement').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('risk-statement').textContent(), /2026-10-25/);
  assert.equal(await page.getByTestId('independent-session').count(), 0);
  await page.getByTestId('risk-read').click();
  await page.getByTestId('risk-ack').click();
  await page.getByTestId('independent-chat').waitFor({ timeout: 15000 });
  await page.getByTestId('risk-statement').waitFor({ state: 'hidden', timeout: 15000 });
  assert.equal((await page.getByTestId('chat-title').textContent()).trim(), '新会话');
  assert.match(await page.getByTestId('chat-cwd').textContent(), /卷宗台\/Agent工作区$/);
  assert.equal(await page.getByTestId('independent-session').count(), 1);
  assert.deepEqual(problems.filter((p) => !/请先确认风险/.test(p)), []);
});

await check('独立 Pi: a folder inside the data folder is refused, a folder of the lawyer is taken', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(info.dataRoot);
  await page.getByTestId('create-submit').click();
  await page.getByTestId('create-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('create-error').textContent(), /工作目录不能选在卷宗台自己的数据目录里/);
  const folder = join(work, '借款案材料');
  mkdirSync(folder, { recursive: true });
  await writePdf(join(folder, '借条.pdf'), ['借条：今借到王五人民币十万元整。']);
  writeFileSync(join(folder, '起诉状.docx'), 'x');
  await field(page, 'new-folder').fill(folder);
  await field(page, 'new-title').fill('借款案');
  await page.getByTestId('create-submit').click();
  await until('the folder session', async () => (await page.getByTestId('chat-title').textContent()).trim() === '借款案', 15000);
  // Compaction of a session the runtime never persisted.
  await page.getByTestId('chat-compact').click();
  await page.getByTestId('chat-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('chat-error').textContent(), /此会话尚未持久化，暂时无法压缩上下文/);
  // The PDF of the folder is previewed; a Word file that is not one is
  // refused with the reader's text.
  await field(page, 'preview-path').fill('起诉状.docx');
  await page.getByTestId('preview-open').click();
  const refusal = async () => (await page.getByTestId('chat-error').count()) ? await page.getByTestId('chat-error').textContent() : '';
  await until('the refusal', async () => /这不是可读取的 DOCX 文件/.test(await refusal()), 15000);
  assert.equal(await page.getByTestId('file-preview').count(), 0);
  await field(page, 'preview-path').fill('借条.pdf');
  await page.getByTestId('preview-open').click();
  await page.getByTestId('preview-frame').waitFor({ timeout: 15000 });
  assert.deepEqual(problems.filter((p) => !/尚未持久化|DOCX/.test(p)), []);
});

await check('独立 Pi: without a model the message is kept as a failed send', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await field(page, 'chat-input').fill('起草答辩状');
  await page.getByTestId('chat-send').click();
  await page.getByTestId('chat-failed-send').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('chat-notice').textContent(), /这一轮没有完成：/);
  await page.getByTestId('chat-send').waitFor({ timeout: 15000 });
  assert.deepEqual(problems, []);
});

await check('独立 Pi: a streamed answer from our runtime; a held turn is steered and stopped', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-independent-page');
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await field(page, 'chat-input').fill('你好');
  await page.getByTestId('chat-send').click();
  await until('the answer', async () => /这是独立 Pi 的回答/.test((await page.getByTestId('chat-assistant').last().textContent()) ?? ''), 120000);
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });

  await field(page, 'chat-input').fill('慢慢写');
  await page.getByTestId('chat-send').click();
  await page.getByTestId('chat-stop').waitFor({ timeout: 60000 });
  await until('the model holds the turn', async () => model.seen.filter((s) => s.body.includes('慢慢写')).length > 0, 60000);
  // What the model has written so far shows while the turn still runs.
  await until('the streamed part', async () => ((await page.getByTestId('chat-assistant').last().textContent()) ?? '').includes('第一段'), 60000);
  assert.equal(await page.getByTestId('chat-stop').count(), 1);
  await field(page, 'chat-input').fill('再补一句');
  await page.getByTestId('chat-steer').click();
  await until('the steer', async () => (await page.getByTestId('chat-user').last().textContent()).includes('（追加）再补一句'), 15000);
  await page.getByTestId('chat-stop').click();
  await until('stopped', async () => /已停止/.test((await page.getByTestId('chat-notice').last().textContent()) ?? ''), 60000);
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  release();
  assert.deepEqual(problems, []);
});

await check('独立 Pi: a picture that cannot be read is refused by the send and nothing is sent', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  // The conversation is read after the session opens; count once it is there.
  await until('the conversation', async () => /你好/.test((await page.getByTestId('independent-chat').textContent()) ?? ''), 30000);
  const users = await page.getByTestId('chat-user').count();
  const asked = model.seen.length;
  await field(page, 'chat-input').fill('看看这张图');
  await page.getByTestId('chat-pictures').setInputFiles({ name: '坏图.png', mimeType: 'image/png', buffer: Buffer.from('not a picture at all') });
  await page.getByTestId('chat-picture-count').waitFor({ timeout: 15000 });
  await page.getByTestId('chat-send').click();
  await until('the refusal', async () => /第 1 张图片：图片格式无法识别，请转为 PNG 或 JPG/.test((await page.getByTestId('chat-error').textContent()) ?? ''), 30000);
  assert.equal(await page.getByTestId('chat-user').count(), users);
  assert.equal(await field(page, 'chat-input').inputValue(), '看看这张图');
  assert.equal(model.seen.length, asked);
  await field(page, 'chat-input').fill('');
  assert.deepEqual(problems.filter((p) => !/图片格式无法识别/.test(p)), []);
});

await check('独立 Pi: a picture without text is sent and answered; the title stays', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  // The stand-in model is declared as one that reads pictures.
  const settings = await invoke('get_settings');
  await invoke('save_settings', { payload: { ...settings, custom_llm_input_modalities: ['text', 'image'] } });
  const title = (await page.getByTestId('chat-title').textContent()).trim();
  const asked = model.seen.length;
  await field(page, 'chat-input').fill('');
  await page.getByTestId('chat-pictures').setInputFiles({ name: '借条照片.png', mimeType: 'image/png', buffer: tinyPng() });
  await page.getByTestId('chat-picture-count').waitFor({ timeout: 15000 });
  await page.getByTestId('chat-send').click();
  await until('the answer', async () => /图片已看到/.test((await page.getByTestId('chat-assistant').last().textContent()) ?? ''), 120000);
  assert.match(await page.getByTestId('chat-user').last().textContent(), /附图 1 张/);
  assert.ok(model.seen.slice(asked).some((s) => s.body.includes('data:image/png')), 'the model got the picture');
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('chat-title').textContent()).trim(), title);
  assert.deepEqual(problems, []);
});

await check('独立 Pi: after a reload the conversation comes back with its failed send; the side bar renames and pins', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await until('the conversation', async () => /这是独立 Pi 的回答/.test((await page.getByTestId('independent-chat').textContent()) ?? ''), 30000);
  assert.match(await page.getByTestId('independent-chat').textContent(), /你好/);
  assert.match(await page.getByTestId('chat-failed-send').first().textContent(), /这条没有送达/);
  assert.equal(await page.getByTestId('chat-resend').count(), 1);
  await page.getByTestId('session-rename').click();
  await field(page, 'rename-input').fill('  借款案（一审）  ');
  await page.getByTestId('rename-save').click();
  await until('the new title', async () => (await page.getByTestId('chat-title').textContent()).trim() === '借款案（一审）', 15000);
  await page.getByTestId('session-pin').click();
  await until('pinned', async () => (await page.getByTestId('independent-session').first().textContent()).includes('置顶'), 15000);
  // The folder picker makes a new folder under the folder typed in.
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(work);
  await field(page, 'new-dir-name').fill('..');
  await page.getByTestId('new-dir-create').click();
  await until('the refusal', async () => /文件夹名称无效/.test((await page.getByTestId('create-error').textContent()) ?? ''), 15000);
  await field(page, 'new-dir-name').fill(' 新案卷 ');
  await page.getByTestId('new-dir-create').click();
  await until('the new folder', async () => (await field(page, 'new-folder').inputValue()) === join(work, '新案卷'), 15000);
  assert.deepEqual(problems.filter((p) => !/文件夹名称无效/.test(p)), []);
});

await check('独立 Pi: a persisted session is compacted through the page', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  const asked = model.seen.length;
  await page.getByTestId('chat-compact').click();
  await until('compacted', async () => /上下文已压缩/.test((await page.getByTestId('chat-info').textContent().catch(() => '')) ?? ''), 120000);
  assert.ok(model.seen.length > asked, 'the summary came from the model');
  assert.equal(await page.getByTestId('chat-error').count(), 0);
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('独立 Pi: a case session is made from the page and the list shows its case', async (page, problems) => {
  const folder = join(work, '周九诉吴十借款纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告周九诉被告吴十民间借贷纠纷一案，请求被告返还借款五万元。');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  const linkable = await invoke('independent_pi_list_linkable_cases', { input: { includeEnded: false } });
  const linked = linkable.find((c) => (c.caseId ?? c.id) === caseId);
  assert.ok(linked, 'the case can be linked');
  await openRoute(page, info, '/independent');
  await page.getByTestId('new-case').click();
  await until('the case to pick', async () => (await page.getByTestId('new-case-id').locator(`option[value="${caseId}"]`).count()) === 1, 15000);
  await page.getByTestId('new-case-id').selectOption(caseId);
  const sessions = await page.getByTestId('independent-session').count();
  await page.getByTestId('create-submit').click();
  await until('the case session', async () => (await page.getByTestId('independent-session').count()) === sessions + 1, 15000);
  assert.equal((await page.getByTestId('chat-title').textContent()).trim(), '新会话');
  const row = page.getByTestId('independent-session').filter({ has: page.getByTestId('independent-session-case') });
  await until('the case in the list', async () => (await row.count()) === 1, 15000);
  assert.equal((await row.getByTestId('independent-session-case').textContent()).trim(), linked.title);
  assert.deepEqual(problems, []);
});

await check('独立 Pi commands on the loopback host: texts', async () => {
  const [session] = await invoke('independent_pi_list_sessions', { input: {} });
  await assert.rejects(invoke('independent_pi_cancel_run', { input: { sessionId: session.id } }), /当前没有正在运行的独立 Pi/);
  await assert.rejects(invoke('independent_pi_steer', { input: { sessionId: session.id, content: '  ' } }), /请输入要追加的内容/);
  await assert.rejects(invoke('independent_pi_send_message', { input: { sessionId: session.id, message: ' ' } }), /请输入要发给独立 Pi 的内容/);
});

await finish();
