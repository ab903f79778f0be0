import { deflateRawSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { docxParagraphs, paragraphsOfDocumentXml, zipEntry } from './docxText';

// A zip as Word and LibreOffice write one: local headers, then the central
// directory and its end record; `stored` entries are kept uncompressed.
function zip(entries: Array<{ name: string; data: string; stored?: boolean }>): Uint8Array {
  const enc = new TextEncoder();
  const locals: Uint8Array[] = [];
  const centrals: Uint8Array[] = [];
  let offset = 0;
  for (const e of entries) {
    const name = enc.encode(e.name);
    const raw = enc.encode(e.data);
    const body = e.stored ? raw : new Uint8Array(deflateRawSync(raw));
    const local = new Uint8Array(30 + name.length + body.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(8, e.stored ? 0 : 8, true);
    lv.setUint32(18, body.length, true);
    lv.setUint32(22, raw.length, true);
    lv.setUint16(26, name.length, true);
    local.set(name, 30);
    local.set(body, 30 + name.length);
    const central = new Uint8Array(46 + name.length);
    const cv = new DataView(central.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(10, e.stored ? 0 : 8, true);
    cv.setUint32(20, body.length, true);
    cv.setUint32(24, raw.length, true);
    cv.setUint16(28, name.length, true);
    cv.setUint32(42, offset, true);
    central.set(name, 46);
    locals.push(local);
    centrals.push(central);
    offset += local.length;
  }
  const dirSize = centrals.reduce((n, c) => n + c.length, 0);
  const endRecord = new Uint8Array(22);
  const ev = new DataView(endRecord.buffer);
  ev.setUint32(0, 0x06054b50, true);
  ev.setUint16(8, entries.length, true);
  ev.setUint16(10, entries.length, true);
  ev.setUint32(12, dirSize, true);
  ev.setUint32(16, offset, true);
  const all = new Uint8Array(offset + dirSize + 22);
  let at = 0;
  for (const part of [...locals, ...centrals, endRecord]) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}
const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');

const documentXml = '<?xml version="1.0"?><w:document><w:body>'
  + '<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:t>设备买卖合同</w:t></w:r></w:p>'
  + '<w:p/>'
  + '<w:p><w:r><w:t xml:space="preserve">第一条 </w:t></w:r><w:r><w:t>甲&amp;乙&#x3002;</w:t></w:r><w:r><w:tab/><w:t>价款&lt;1000&gt;</w:t></w:r></w:p>'
  + '<w:p><w:r><w:t>   </w:t></w:r></w:p>'
  + '</w:body></w:document>';

describe('docx text', () => {
  it('reads the paragraphs of a deflated document part after other entries', async () => {
    const file = zip([{ name: '[Content_Types].xml', data: '<Types/>' }, { name: 'word/document.xml', data: documentXml }]);
    expect(await docxParagraphs(base64(file))).toEqual(['设备买卖合同', '第一条 甲&乙。 价款<1000>']);
  });

  it('reads a stored entry and answers null for a missing one', async () => {
    const file = zip([{ name: 'a.txt', data: 'hello', stored: true }]);
    expect(new TextDecoder().decode((await zipEntry(file, 'a.txt'))!)).toBe('hello');
    expect(await zipEntry(file, 'word/document.xml')).toBeNull();
    await expect(docxParagraphs(base64(file))).rejects.toThrow('docx 里没有正文');
  });

  it('refuses what is not a zip', async () => {
    await expect(docxParagraphs(base64(new TextEncoder().encode('plain text, not a package at all')))).rejects.toThrow('不是有效的 docx 文件');
  });

  it('does not take w:tbl or w:pPr for a paragraph', () => {
    expect(paragraphsOfDocumentXml('<w:tbl><w:tr><w:tc><w:p><w:r><w:t>单元格</w:t></w:r></w:p></w:tc></w:tr></w:tbl><w:pPr></w:pPr>')).toEqual(['单元格']);
  });
});
