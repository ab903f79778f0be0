// 独立 Pi against the real program and our runtime on the stand-in model: in
// one turn the model writes a lawyer's letter with docx_write and a ledger
// with xlsx_write into the session's working folder. The answer lists both
// files as there, and each opens in the preview: the letter's paragraphs,
// the ledger's cells.
//
//   node independent_office_outputs_pages_test.mjs <runtime file> <data folder>   (QM_WORK)
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const folder = join(work, '货款案');
mkdirSync(folder, { recursive: true });

const model = await startFakeModelServer({
  key: 'sk-independent-office',
  respond: (request) => {
    const tools = (request.messages ?? []).filter((m) => m.role === 'tool').length;
    if (!JSON.stringify(request.messages ?? []).includes('写律师函和台账')) return { content: '好的。' };
    if (tools === 0) {
      return { toolCalls: [{ id: 'call-letter', name: 'docx_write', arguments: JSON.stringify({
        path: join(folder, '律师函.docx'),
        title: '关于某某事项的律师函',
        markdown: '某甲公司：\n\n贵司拖欠货款十二万元，请于十日内付清。\n',
      }) }] };
    }
    if (tools === 1) {
      return { toolCalls: [{ id: 'call-ledger', name: 'xlsx_write', arguments: JSON.stringify({
        path: join(folder, '台账.xlsx'),
        sheets: [{ name: '台账', columns: ['债务人', '金额'], rows: [['某甲公司', 120000]] }],
      }) }] };
    }
    return { content: '律师函和台账都已写好。' };
  },
});
const { check, finish } = await startBrowser();

await check('独立 Pi: a letter and a ledger an office tool wrote in a turn are listed and open', async (page, problems) => {
  await invoke('independent_pi_acknowledge_risk', { ack: { app_version: '0.5.0', revision: '2026-10-25', acknowledged_at: new Date().toISOString() } });
  await addVerifiedProvider(page, info, model.url, 'sk-independent-office');
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-create').waitFor({ timeout: 30000 });
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(folder);
  await field(page, 'new-title').fill('货款案');
  await page.getByTestId('create-submit').click();
  await until('the session', async () => (await page.getByTestId('chat-title').textContent()).trim() === '货款案', 15000);

  await field(page, 'chat-input').fill('写律师函和台账');
  await page.getByTestId('chat-send').click();
  await until('the answer', async () => /律师函和台账都已写好/.test((await page.getByTestId('chat-assistant').last().textContent()) ?? ''), 120000);
  await page.getByTestId('chat-send').waitFor({ timeout: 30000 });
  // Opened again, the answer carries the files its turn produced.
  await page.getByTestId('independent-session').first().click();
  const shown = page.getByTestId('file-preview');
  const cases = [
    ['律师函.docx', 'word', ['贵司拖欠货款十二万元，请于十日内付清。']],
    ['台账.xlsx', 'sheet', ['台账', '债务人', '某甲公司', '120000']],
  ];
  for (const [name, kind, texts] of cases) {
    const file = page.getByTestId('chat-artifact').filter({ hasText: name }).first();
    await until(`${name} listed`, async () => (await file.count()) === 1 && (await file.getAttribute('data-status')) === 'available', 30000);
    assert.match(await file.textContent(), new RegExp(`${name.replace('.', '\\.')}（可打开）`));
    await file.locator('a').click();
    await until(`${name} shown`, async () => (await shown.count()) === 1 && (await shown.getAttribute('data-kind')) === kind, 15000);
    const text = await shown.textContent();
    for (const t of texts) assert.ok(text.includes(t), `${name}: ${t} in ${text}`);
  }
  assert.equal(await page.getByTestId('chat-error').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
