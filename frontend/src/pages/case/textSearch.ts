// Search inside a material's recognised text. White space is ignored on both
// sides: a PDF's layout spreads a case number over gaps and lines that the
// lawyer does not type.

export interface Segment {
  text: string;
  match: boolean;
  index?: number; // which match, for the current-match mark
}

export interface Match {
  start: number; // offsets into the text, end exclusive
  end: number;
}

const SPACE = /\s/u;

// The text without white space and lower-cased, with where each of its code
// units came from in the original.
function folded(text: string): { hay: string; from: number[]; to: number[] } {
  let hay = '';
  const from: number[] = [];
  const to: number[] = [];
  let at = 0;
  for (const ch of text) {
    const next = at + ch.length;
    if (!SPACE.test(ch)) {
      const lower = ch.toLowerCase();
      hay += lower;
      for (let k = 0; k < lower.length; k++) {
        from.push(at);
        to.push(next);
      }
    }
    at = next;
  }
  return { hay, from, to };
}

// Every non-overlapping, case-insensitive occurrence, white space ignored.
export function findMatches(text: string, query: string): Match[] {
  const needle = query.replace(/\s+/gu, '').toLowerCase();
  if (!needle) return [];
  const { hay, from, to } = folded(text);
  const out: Match[] = [];
  let at = hay.indexOf(needle);
  while (at >= 0) {
    out.push({ start: from[at], end: to[at + needle.length - 1] });
    at = hay.indexOf(needle, at + needle.length);
  }
  return out;
}

// The text cut into plain and matched pieces for drawing.
export function segments(text: string, query: string): Segment[] {
  const found = findMatches(text, query);
  if (found.length === 0) return [{ text, match: false }];
  const out: Segment[] = [];
  let pos = 0;
  found.forEach((m, i) => {
    if (m.start > pos) out.push({ text: text.slice(pos, m.start), match: false });
    out.push({ text: text.slice(m.start, m.end), match: true, index: i });
    pos = m.end;
  });
  if (pos < text.length) out.push({ text: text.slice(pos), match: false });
  return out;
}

// The mark our recognition box puts before a line it read with too little
// confidence, for the lawyer to check against the original.
export const DOUBTFUL_LINE_MARK = '【待核对】';

export function doubtfulLineCount(text: string): number {
  return text.split(DOUBTFUL_LINE_MARK).length - 1;
}
