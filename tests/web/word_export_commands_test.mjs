// The document export command on the loopback host of the real program, in
// each built-in Word look: the place to write is chosen in the program's own
// save dialog (answered with xdotool on the virtual display), the package
// is written there, LibreOffice reads the same paragraphs the document part
// holds, and each look's own marks are in the package (the filing footer's
// fields, the official report's exact lines, the presentation copy's
// cover, contents and section). Unknown looks, the lecture deck and text
// XML cannot hold are refused with the program's texts, and nothing is
// written.
//
//   node word_export_commands_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, runtimeInfo, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
if (!process.env.DISPLAY) {
  console.error('word_export_commands_test: needs a display (QM_PAGE_TEST_XVFB)');
  process.exit(2);
}
const out = join(process.env.QM_WORK, 'word');
mkdirSync(out, { recursive: true });

let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (err) {
    console.error(`not ok - ${name}\n${err.stack || err}`);
    failed += 1;
  }
}

// The program's save dialog for `path`: its name field takes the whole path.
async function chooseSavePlace(path) {
  const answer = invoke('plugin:dialog|save', { title: '保存 Word 副本', defaultPath: path });
  const id = await until('the save dialog', () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^保存 Word 副本$']).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  }, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  execFileSync('xdotool', ['key', 'Return']);
  assert.equal(await answer, path);
}

const exportDocx = (markdown, title, templateId, outputPath) =>
  invoke('export_workbench_document', { markdown, title, templateId, outputPath, format: 'docx' });

async function refusal(args) {
  try {
    const answer = await exportDocx(...args);
    assert.fail(`answered ${JSON.stringify(answer)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    const text = e.message.slice('export_workbench_document: '.length);
    try {
      const value = JSON.parse(text);
      return typeof value === 'string' ? value : value.message;
    } catch {
      return text;
    }
  }
}

const part = (docx, name) => execFileSync('unzip', ['-p', docx, name]).toString();
const entries = (docx) => execFileSync('unzip', ['-Z1', docx]).toString().split('\n').filter(Boolean);
const decode = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

// The non-empty paragraph texts of the document part, in order.
function documentParagraphs(xml) {
  const paragraphs = [];
  for (const [, inner] of xml.matchAll(/<w:p[ >](.*?)<\/w:p>/gs)) {
    const text = [...inner.matchAll(/<w:t(?: [^>]*)?>([^<]*)<\/w:t>|<w:tab\/>/g)]
      .map((m) => (m[0] === '<w:tab/>' ? '\t' : decode(m[1]))).join('').trim();
    if (text) paragraphs.push(text);
  }
  return paragraphs;
}

// LibreOffice's text of the package, its non-empty lines.
function libreOfficeLines(docx) {
  execFileSync('soffice', [`-env:UserInstallation=file://${join(out, 'lo-profile')}`, '--headless', '--convert-to',
    'txt:Text (encoded):UTF8', '--outdir', out, docx]);
  return readFileSync(docx.replace(/\.docx$/, '.txt')).toString().replace(/^\uFEFF/, '')
    .split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
}

const body = '# 一、事实与理由\n\n原告**张三**与被告签订《借款合同》，约定借款 10,000 元 & 利息。\n\n' +
  '## 证据\n\n| 证据 | 证明目的 |\n|---|---|\n| 借款合同 | 借款关系成立 |\n\n- 转账记录\n- 催款短信\n\n' +
  '# 二、诉讼请求\n\n判令被告归还借款。\n\n# 三、其他\n\n请依法裁判。\n';

await check('each built-in look: written where the save dialog answered; LibreOffice reads the document\'s paragraphs', async () => {
  for (const id of ['legal_filing', 'legal_presentation', 'opinion_letter', 'editor', 'official']) {
    const path = join(out, `${id}.docx`);
    await chooseSavePlace(path);
    assert.equal(await exportDocx(body, '民事起诉状', id, path), path);
    const ours = documentParagraphs(part(path, 'word/document.xml'));
    assert.ok(ours.includes('判令被告归还借款。'), `${id}: ${ours.join(' | ')}`);
    assert.deepEqual(libreOfficeLines(path), ours, id);
    // The choice was good for that one write.
    assert.match(await refusal([body, '民事起诉状', id, path]), /\S/);
  }
});

await check('legal_filing: the footer reads 第 PAGE 页 / 共 NUMPAGES 页 and fields update on opening', async () => {
  const path = join(out, 'legal_filing.docx');
  const footer = part(path, 'word/footer1.xml');
  const pieces = [...footer.matchAll(/<w:t(?: [^>]*)?>([^<]*)<\/w:t>|<w:instrText[^>]*>([^<]*)<\/w:instrText>/g)]
    .map((m) => m[1] ?? `{${m[2].trim()}}`);
  // Each field carries "1" as its shown value until Word updates it.
  assert.deepEqual(pieces, ['第 ', '{PAGE}', '1', ' 页 / 共 ', '{NUMPAGES}', '1', ' 页']);
  assert.match(part(path, 'word/settings.xml'), /<w:updateFields w:val="true"\/>/);
});

await check('official: the title, headings and body paragraphs all have the exact 560 line spacing', async () => {
  // Table cells keep their own tighter lines.
  const xml = part(join(out, 'official.docx'), 'word/document.xml').replace(/<w:tbl>.*?<\/w:tbl>/gs, '');
  const spacings = [...xml.matchAll(/<w:spacing [^>]*\/>/g)].map((m) => m[0]);
  assert.ok(spacings.length >= 8, spacings.join('\n'));
  for (const s of spacings) assert.match(s, /w:line="560" w:lineRule="exact"/);
});

await check('legal_presentation with three level-1 headings: cover, page break, contents to update, section break, body', async () => {
  const xml = part(join(out, 'legal_presentation.docx'), 'word/document.xml');
  const at = (what) => {
    const i = xml.indexOf(what);
    assert.ok(i >= 0, `missing ${what}`);
    return i;
  };
  const cover = at('>民事起诉状<');
  const pageBreak = at('<w:br w:type="page"/>');
  const contents = at('w:dirty="true"');
  assert.ok(xml.slice(contents, contents + 400).includes(' TOC '), 'the dirty field is the contents');
  const section = at('<w:type w:val="nextPage"/>');
  const firstHeading = at('>一、事实与理由<');
  assert.ok(cover < pageBreak && pageBreak < contents && contents < section && section < firstHeading,
    [cover, pageBreak, contents, section, firstHeading].join(' '));
  assert.match(part(join(out, 'legal_presentation.docx'), 'word/styles.xml'), /w:styleId="TOC1"/);
});

await check('refused: an unknown or empty look, the lecture deck, and text XML cannot hold; nothing written', async () => {
  const path = join(out, 'refused.docx');
  await chooseSavePlace(path);
  const supported = '（支持 legal_filing、legal_presentation、opinion_letter、editor、official）';
  const cases = [
    [[body, '题', 'foo', path], `Word 模板不存在: foo${supported}`],
    [[body, '题', '', path], `Word 模板不存在: ${supported}`],
    [[body, '题', 'design:d1', path], '讲演模板只支持 HTML'],
    [['甲\u000b乙', '题', 'legal_filing', path], 'OOXML 正文包含 XML 1.0 非法字符 U+000B'],
    [[body, '甲\u000b乙', 'legal_filing', path], 'OOXML 标题包含 XML 1.0 非法字符 U+000B'],
  ];
  for (const [args, text] of cases) {
    assert.equal(await refusal(args), text, JSON.stringify(args[2]));
    assert.equal(existsSync(path), false);
  }
  // The refusals left the choice unused: the good export still goes there.
  assert.equal(await exportDocx(body, '题', 'legal_filing', path), path);
  assert.deepEqual(entries(path).filter((e) => e === 'word/document.xml'), ['word/document.xml']);
});

if (failed) {
  console.error(`${failed} check(s) failed`);
  process.exit(1);
}
