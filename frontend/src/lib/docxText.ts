// The paragraphs of a Word (.docx) file given as Base64 text: the package is
// read as a zip, its main part inflated and each paragraph's text runs
// joined. Enough to show what a converted contract says; no layout.

export function base64Bytes(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

async function inflateRaw(data: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([data as BlobPart]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// One entry of the package, found through the zip's central directory
// (whose sizes hold even when the local header leaves them to a trailer).
export async function zipEntry(zip: Uint8Array, name: string): Promise<Uint8Array | null> {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  let end = -1;
  for (let i = zip.length - 22; i >= Math.max(0, zip.length - 22 - 65535); i -= 1) {
    if (view.getUint32(i, true) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error('不是有效的 docx 文件');
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const decoder = new TextDecoder();
  for (let n = 0; n < count; n += 1) {
    if (at + 46 > zip.length || view.getUint32(at, true) !== 0x02014b50) throw new Error('不是有效的 docx 文件');
    const method = view.getUint16(at + 10, true);
    const compressed = view.getUint32(at + 20, true);
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const local = view.getUint32(at + 42, true);
    const entryName = decoder.decode(zip.subarray(at + 46, at + 46 + nameLength));
    if (entryName === name) {
      if (local + 30 > zip.length || view.getUint32(local, true) !== 0x04034b50) throw new Error('不是有效的 docx 文件');
      const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
      const data = zip.subarray(start, start + compressed);
      if (method === 0) return data;
      if (method === 8) return inflateRaw(data);
      throw new Error('docx 的压缩方式无法读取');
    }
    at += 46 + nameLength + extraLength + commentLength;
  }
  return null;
}

const unescape = (text: string) =>
  text.replace(/&(lt|gt|quot|apos|amp|#(\d+)|#x([0-9a-fA-F]+));/g, (_, name: string, dec?: string, hex?: string) => {
    if (dec) return String.fromCodePoint(Number(dec));
    if (hex) return String.fromCodePoint(parseInt(hex, 16));
    return ({ lt: '<', gt: '>', quot: '"', apos: "'", amp: '&' } as Record<string, string>)[name];
  });

// The text of each non-empty paragraph of the document part, in order; a
// tab or break inside a paragraph reads as a space.
export function paragraphsOfDocumentXml(xml: string): string[] {
  const out: string[] = [];
  for (const p of xml.match(/<w:p[ >][\s\S]*?<\/w:p>/g) ?? []) {
    let text = '';
    for (const piece of p.match(/<w:t(?:\s[^>]*)?>[\s\S]*?<\/w:t>|<w:(?:tab|br)\b[^>]*\/>/g) ?? []) {
      if (piece.startsWith('<w:t>') || piece.startsWith('<w:t ')) text += unescape(piece.replace(/^<w:t[^>]*>/, '').replace(/<\/w:t>$/, ''));
      else text += ' ';
    }
    const trimmed = text.trim();
    if (trimmed) out.push(trimmed);
  }
  return out;
}

export async function docxParagraphs(base64: string): Promise<string[]> {
  const part = await zipEntry(base64Bytes(base64), 'word/document.xml');
  if (!part) throw new Error('docx 里没有正文');
  return paragraphsOfDocumentXml(new TextDecoder().decode(part));
}
