// 独立 Pi's annotation panel against the real program: the review marks of
// a Word file in the session's working folder are listed (comments and a
// tracked insertion, with who made them and their paragraph); refreshing
// an unchanged file keeps them, and a file changed since is read again and
// the panel says so. A file that is not Word is refused with the program's
// own text. Word, Excel and HTML files of the folder open in the preview:
// the paragraphs, the sheet's cells, the page's content without its
// scripts.
//
//   node independent_annotations_pages_test.mjs <runtime file> <data folder>   (QM_WORK)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

// A small Word package: one paragraph with a comment and a tracked
// insertion; `second` adds another commented paragraph.
function writeReviewedDocx(path, second) {
  const script = String.raw`
import sys, zipfile
path, second = sys.argv[1], sys.argv[2] == '1'
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
def comment(i, text):
    return f'<w:comment w:id="{i}" w:author="张律师" w:date="2026-05-01T08:00:00Z"><w:p><w:r><w:t>{text}</w:t></w:r></w:p></w:comment>'
def para(i, body):
    return (f'<w:p><w:commentRangeStart w:id="{i}"/><w:r><w:t>{body}</w:t></w:r><w:commentRangeEnd w:id="{i}"/>'
            f'<w:r><w:commentReference w:id="{i}"/></w:r></w:p>')
body = para(0, '借款本金五万元。')
body += '<w:p><w:r><w:t>利息另计</w:t></w:r><w:ins w:id="9" w:author="李助理" w:date="2026-05-02T08:00:00Z"><w:r><w:t>，按年利率百分之六</w:t></w:r></w:ins></w:p>'
comments = comment(0, '请核对金额')
if second:
    body += para(1, '被告应于十日内还款。')
    comments += comment(1, '期限写明起算日')
parts = {
  '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/></Types>',
  '_rels/.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
  'word/_rels/document.xml.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="comments.xml"/></Relationships>',
  'word/document.xml': f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>{body}</w:body></w:document>',
  'word/comments.xml': f'<?xml version="1.0" encoding="UTF-8"?><w:comments {W}>{comments}</w:comments>',
}
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items(): z.writestr(name, text)
`;
  execFileSync('python3', ['-c', script, path, second ? '1' : '0']);
}

// A one-sheet workbook with inline strings.
function writeWorkbook(path) {
  const script = String.raw`
import sys, zipfile
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
def cell(ref, text): return f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>'
rows = '<row r="1">' + cell('A1', '债务人') + cell('B1', '金额') + '</row><row r="2">' + cell('A2', '某甲公司') + '<c r="B2"><v>120000</v></c></row>'
parts = {
  '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
  '_rels/.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
  'xl/workbook.xml': f'<?xml version="1.0" encoding="UTF-8"?><workbook {NS} {R}><sheets><sheet name="台账" sheetId="1" r:id="rId1"/></sheets></workbook>',
  'xl/_rels/workbook.xml.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
  'xl/worksheets/sheet1.xml': f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}><sheetData>{rows}</sheetData></worksheet>',
}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items(): z.writestr(name, text)
`;
  execFileSync('python3', ['-c', script, path]);
}

const { check, finish } = await startBrowser();

await check('独立 Pi: the annotation panel lists a Word file\'s review marks and reads a changed file again', async (page, problems) => {
  await invoke('independent_pi_acknowledge_risk', { ack: { app_version: '0.5.0', revision: '2026-10-25', acknowledged_at: new Date().toISOString() } });
  const folder = join(work, '审阅案');
  mkdirSync(folder, { recursive: true });
  writeReviewedDocx(join(folder, '起诉状.docx'), false);
  writeFileSync(join(folder, '备忘.txt'), '不是 Word');
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-create').waitFor({ timeout: 30000 });
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(folder);
  await field(page, 'new-title').fill('审阅案');
  await page.getByTestId('create-submit').click();
  await until('the session', async () => (await page.getByTestId('chat-title').textContent()).trim() === '审阅案', 15000);

  await field(page, 'annotation-path').fill('备忘.txt');
  await page.getByTestId('annotation-open').click();
  await until('the refusal', async () => /审阅检查只支持 DOCX 文件/.test((await page.getByTestId('chat-error').textContent()) ?? ''), 15000);

  const items = page.getByTestId('annotation-item');
  await field(page, 'annotation-path').fill('起诉状.docx');
  await page.getByTestId('annotation-open').click();
  await until('the marks', async () => (await items.count()) === 2, 15000);
  assert.equal(await page.getByTestId('chat-error').count(), 0, 'the refusal cleared');
  assert.match(await page.getByTestId('annotation-count').textContent(), /起诉状\.docx：批注 1 条，修订 1 处/);
  assert.deepEqual(await items.allTextContents(), ['批注 · 张律师 · [#0]：请核对金额', '插入 · 李助理 · [#1]：，按年利率百分之六']);

  await page.getByTestId('annotation-refresh').click();
  await until('unchanged', async () => (await page.getByTestId('annotation-notice').textContent()) === '文件没有变化', 15000);
  assert.equal(await items.count(), 2);

  writeReviewedDocx(join(folder, '起诉状.docx'), true);
  await page.getByTestId('annotation-refresh').click();
  await until('read again', async () => (await page.getByTestId('annotation-notice').textContent()) === '文件已变化，已重新读取批注与修订', 15000);
  await until('the new mark', async () => (await items.count()) === 3, 15000);
  assert.ok((await items.allTextContents()).includes('批注 · 张律师 · [#2]：期限写明起算日'));
  assert.equal(await page.getByTestId('chat-error').count(), 0);
  assert.deepEqual(problems, []);
});

await check('独立 Pi: Word, Excel and HTML files of the folder open in the preview', async (page, problems) => {
  const folder = join(work, '审阅案');
  writeWorkbook(join(folder, '台账.xlsx'));
  writeFileSync(join(folder, '讲演.html'),
    '<html><head><style>body{display:none}</style><script>window.__ran = true;</script></head>'
    + '<body><h1>货款纠纷汇报</h1><p>买方尚未支付货款。</p><script>window.__ran = true;</script></body></html>');
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-session').first().click();
  await until('the session', async () => (await page.getByTestId('chat-title').textContent()).trim() === '审阅案', 15000);
  const shown = page.getByTestId('file-preview');
  const cases = [
    ['起诉状.docx', 'word', ['借款本金五万元。', '被告应于十日内还款。']],
    ['台账.xlsx', 'sheet', ['台账', '债务人', '某甲公司', '120000']],
    ['讲演.html', 'page', ['货款纠纷汇报', '买方尚未支付货款。']],
  ];
  for (const [name, kind, texts] of cases) {
    await field(page, 'preview-path').fill(name);
    await page.getByTestId('preview-open').click();
    await until(name, async () => (await shown.count()) === 1 && (await shown.getAttribute('data-kind')) === kind, 15000);
    const text = await shown.textContent();
    for (const t of texts) assert.ok(text.includes(t), `${name}: ${t} in ${text}`);
  }
  assert.equal(await shown.locator('script, style').count(), 0, 'the page arrives without its scripts and styles');
  assert.equal(await page.evaluate(() => window.__ran ?? false), false);
  assert.equal(await page.getByTestId('chat-error').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
