// 独立 Pi against the real program, our runtime on the stand-in model: one
// turn writes a three-page HTML file and trial-prints it; the page shows the
// three page images in a row, read through the program's preview command.
// Where the local Chromium cannot start (as root it needs its sandbox off,
// which the program never does) the print fails, and a stand-in page image
// is read through the same command instead. The command reads nothing but
// a trial print's page images. Opened again on a fresh page, the session
// shows its last trial print's page images from its saved conversation (as
// root, a trial print of a stand-in page image is added to the session file
// the way the program records one).
//
//   node independent_trial_print_pages_test.mjs <runtime file> <data folder>   (QM_WORK)
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { appendFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const canPrint = process.getuid?.() !== 0;

// The bytes the preview command answers, or its refusal.
async function readPreview(path) {
  const r = await fetch(new URL('ipc/independent_pi_read_print_preview', info.url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ path }),
  });
  if (!r.ok) return { refused: await r.text() };
  return { bytes: Buffer.from(await r.arrayBuffer()) };
}

let pages = '';
for (let i = 1; i <= 3; i += 1) pages += `<div style="page-break-after: always">第 ${i} 页</div>`;
const model = await startFakeModelServer({
  key: 'sk-independent-trial',
  respond: (request) => {
    const tools = (request.messages ?? []).filter((m) => m.role === 'tool').length;
    if (!JSON.stringify(request.messages ?? []).includes('试印')) return { content: '好的。' };
    if (tools === 0) return { toolCalls: [{ id: 'call-write', name: 'write', arguments: JSON.stringify({ path: '三页.html', content: `<html><body>${pages}</body></html>` }) }] };
    if (tools === 1) return { toolCalls: [{ id: 'call-print', name: 'print_html_pdf', arguments: JSON.stringify({ html_path: '三页.html' }) }] };
    return { content: '试印好了。' };
  },
});
const { check, finish } = await startBrowser();

await check('独立 Pi: a trial print shows its page images', async (page, problems) => {
  await invoke('independent_pi_acknowledge_risk', { ack: { app_version: '0.5.0', revision: '2026-10-25', acknowledged_at: new Date().toISOString() } });
  await addVerifiedProvider(page, info, model.url, 'sk-independent-trial');
  const folder = join(work, '试印');
  mkdirSync(folder, { recursive: true });
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-create').waitFor({ timeout: 30000 });
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(folder);
  await field(page, 'new-title').fill('试印');
  await page.getByTestId('create-submit').click();
  await until('the session', async () => (await page.getByTestId('chat-title').textContent()).trim() === '试印', 15000);
  await field(page, 'chat-input').fill('写一页 HTML 再试印');
  await page.getByTestId('chat-send').click();
  await until('the answer', async () => /试印好了/.test((await page.getByTestId('chat-assistant').last().textContent()) ?? ''), 180000);
  if (canPrint) {
    const shown = page.getByTestId('trial-page');
    await until('three page images', async () => (await shown.locator('img').count()) === 3, 30000);
    for (let i = 0; i < 3; i += 1) {
      const loaded = await shown.nth(i).locator('img').evaluate((img) => img.complete && img.naturalWidth > 0);
      assert.equal(loaded, true, `page ${i + 1} drawn`);
    }
  } else {
    // The print was answered, as a failure of the browser's start.
    const printed = model.seen.map((r) => r.body).find((b) => b.includes('call-print') && b.includes('print_html_pdf 失败'));
    assert.ok(printed, 'the model saw the failed print');
    assert.equal(await page.getByTestId('trial-page').count(), 0, 'a failed print shows no page images');
  }
  assert.deepEqual(problems, []);
});

await check('独立 Pi: a session opened again shows its last trial print', async (page, problems) => {
  const run = join(process.env.TMPDIR || tmpdir(), 'quillmark-pdf-check', randomUUID());
  let count = 3;
  if (!canPrint) {
    // What the program records of a trial print that could run: its call,
    // its answer naming the page images, and the turn's answer.
    const sessions = await invoke('independent_pi_list_sessions', { input: { archived: false } });
    const file = sessions.find((s) => s.title === '试印')?.sessionFile;
    assert.ok(file, 'the session keeps its conversation in a file');
    mkdirSync(run, { recursive: true });
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    writeFileSync(join(run, 'p-1.png'), Buffer.from(png, 'base64'));
    const at = new Date().toISOString();
    const record = (id, message) => JSON.stringify({ type: 'message', id, timestamp: at, message });
    const answer = `试印完成，共 1 页（未保存到文件夹）。\n逐页预览图（用 read 逐张查看）：\n${join(run, 'p-1.png')}\n请逐页核对。`;
    const lines = [
      record('again-1', { role: 'user', content: '再试印一次' }),
      record('again-2', { role: 'assistant', content: [{ type: 'toolCall', id: 'call-print-2', name: 'print_html_pdf', arguments: { html_path: '三页.html' } }], stopReason: 'toolUse' }),
      record('again-3', { role: 'toolResult', toolCallId: 'call-print-2', toolName: 'print_html_pdf', isError: false, content: [{ type: 'text', text: answer }] }),
      record('again-4', { role: 'assistant', content: [{ type: 'text', text: '又试印好了。' }], stopReason: 'stop' }),
    ];
    const before = readFileSync(file, 'utf8');
    appendFileSync(file, (before.endsWith('\n') ? '' : '\n') + lines.join('\n') + '\n');
    count = 1;
  }
  try {
    await openRoute(page, info, '/independent');
    await page.getByTestId('independent-session').filter({ hasText: '试印' }).first().click();
    await until('the conversation', async () => /试印好了/.test((await page.getByTestId('independent-chat').textContent()) ?? ''), 30000);
    const shown = page.getByTestId('trial-page');
    await until(`${count} page images`, async () => (await shown.locator('img').count()) === count, 30000);
    for (let i = 0; i < count; i += 1) {
      const loaded = await shown.nth(i).locator('img').evaluate((img) => img.complete && img.naturalWidth > 0);
      assert.equal(loaded, true, `page ${i + 1} drawn`);
    }
    assert.match(await page.getByTestId('trial-pages').textContent(), new RegExp(`试印页图（${count} 页）`));
    assert.deepEqual(problems, []);
  } finally {
    rmSync(run, { recursive: true, force: true });
  }
});

await check('独立 Pi: the preview command reads only page images of a trial print', async () => {
  const root = join(process.env.TMPDIR || tmpdir(), 'quillmark-pdf-check');
  const run = join(root, randomUUID());
  mkdirSync(run, { recursive: true });
  try {
    const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
    writeFileSync(join(run, 'p-1.png'), png);
    writeFileSync(join(run, 'notes.txt'), 'x');
    writeFileSync(join(work, 'p-1.png'), png);
    const read = await readPreview(join(run, 'p-1.png'));
    assert.deepEqual(read.bytes, png);
    for (const path of [join(run, 'notes.txt'), join(run, 'p-13.png'), join(work, 'p-1.png'), join(run, '..', 'x', 'p-1.png')]) {
      const refused = await readPreview(path);
      assert.match(refused.refused ?? '', /只能查看试印生成的页图/, path);
    }
    assert.match((await readPreview(join(run, 'p-2.png'))).refused ?? '', /页图已不存在，请重新试印/);
  } finally {
    rmSync(run, { recursive: true, force: true });
  }
});

await finish();
