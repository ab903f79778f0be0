// 独立 Pi against the real program and our runtime on the stand-in model: in
// one turn the model writes a lawyer's letter with docx_write and a ledger
// with xlsx_write into the session's working folder. The answer lists both
// files as there, and each opens in the preview: the letter's paragraphs,
// the ledger's cells. The letter's review marks are tracked changes and a
// comment under the tool's author, which LibreOffice shows as such; none of
// them is printed as literal text.
//
//   node independent_office_outputs_pages_test.mjs <runtime file> <data folder>   (QM_WORK)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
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
        markdown: '某甲公司：\n\n贵司拖欠货款十二万元，请于十日内付清。\n\n逾期{++新增++}利息{--删除--}按{~~旧~>新~~}标准计算。{>>批注<<}\n',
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

  // The review marks: tracked changes and a comment, none left as text.
  const letter = join(folder, '律师函.docx');
  const part = (name) => execFileSync('unzip', ['-p', letter, name]).toString();
  const documentXml = part('word/document.xml');
  assert.equal((documentXml.match(/<w:ins /g) || []).length, 2, documentXml);
  assert.equal((documentXml.match(/<w:del /g) || []).length, 2, documentXml);
  assert.match(documentXml, /<w:del [^>]*w:author="卷宗台 Agent"[^>]*><w:r>.*?<w:delText xml:space="preserve">删除<\/w:delText>/);
  assert.match(documentXml, /<w:commentReference w:id="0"\/>/);
  for (const literal of ['{++', '{--', '{~~', '{>>', '++}', '<<}']) assert.ok(!documentXml.includes(literal), literal);
  assert.match(part('word/comments.xml'), /<w:comment w:id="0" w:author="卷宗台 Agent" w:date="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" w:initials="">.*批注/);
  // LibreOffice reads them as changes and an annotation.
  const converted = join(work, 'lo');
  execFileSync('soffice', [`-env:UserInstallation=file://${join(work, 'lo-profile')}`, '--headless',
    '--convert-to', 'fodt', '--outdir', converted, letter], { stdio: 'ignore' });
  const flat = readFileSync(join(converted, '律师函.fodt'), 'utf8');
  assert.equal((flat.match(/<text:insertion>/g) || []).length, 2, 'two insertions');
  assert.equal((flat.match(/<text:deletion>/g) || []).length, 2, 'two deletions');
  assert.ok(flat.includes('<dc:creator>卷宗台 Agent</dc:creator>'));
  assert.match(flat, /<office:annotation[\s\S]*?批注[\s\S]*?<\/office:annotation>/);
  for (const literal of ['{++', '{--', '{&gt;&gt;']) assert.ok(!flat.includes(literal), literal);
  assert.deepEqual(problems, []);
});

await finish();
