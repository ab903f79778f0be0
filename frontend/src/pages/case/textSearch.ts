// Search inside a material's recognised text. White space is ignored on both
// sides: a PDF's layout spreads a case number over gaps and lines that the
// lawyer does not type.

export interface Segment {
  text: string;
  match: boolean;
  index?: number; // which match, for the current-match mark
  doubtful?: string; // the reason, on a piece of a line to check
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

// A line of the text to check against the original, as the program keeps
// it beside the text: its number (from 1), page, text and why.
export interface DoubtfulLine {
  line: number;
  page: number;
  text: string;
  reason: string;
}

export interface DoubtfulRange extends Match {
  reason: string;
}

const bare = (s: string) => s.replace(/\s+/gu, '');

// Where each doubtful line stands in the text: at its number when the line
// there is its text, else the first line with its text (white space
// ignored); a line not found is left out.
export function doubtfulRanges(text: string, lines: DoubtfulLine[]): DoubtfulRange[] {
  const cut = text.split('\n');
  const starts: number[] = [];
  let at = 0;
  for (const l of cut) {
    starts.push(at);
    at += l.length + 1;
  }
  const out: DoubtfulRange[] = [];
  for (const d of lines) {
    const wanted = bare(d.text);
    if (!wanted) continue;
    let k = d.line >= 1 && d.line <= cut.length && bare(cut[d.line - 1]) === wanted ? d.line - 1 : -1;
    if (k < 0) k = cut.findIndex((l) => bare(l) === wanted);
    if (k < 0 || out.some((r) => r.start === starts[k])) continue;
    out.push({ start: starts[k], end: starts[k] + cut[k].length, reason: d.reason });
  }
  return out.sort((a, b) => a.start - b.start);
}

// The pieces cut again where a doubtful line begins and ends, each piece
// inside one carrying its reason.
export function withDoubtful(pieces: Segment[], ranges: DoubtfulRange[]): Segment[] {
  if (ranges.length === 0) return pieces;
  const out: Segment[] = [];
  let at = 0;
  for (const p of pieces) {
    const end = at + p.text.length;
    const cuts = new Set<number>([at, end]);
    for (const r of ranges) {
      if (r.start > at && r.start < end) cuts.add(r.start);
      if (r.end > at && r.end < end) cuts.add(r.end);
    }
    const points = [...cuts].sort((a, b) => a - b);
    for (let k = 0; k + 1 < points.length; k++) {
      const from = points[k];
      const to = points[k + 1];
      const range = ranges.find((r) => r.start <= from && to <= r.end);
      out.push({ ...p, text: p.text.slice(from - at, to - at), ...(range ? { doubtful: range.reason } : {}) });
    }
    at = end;
  }
  return out;
}


