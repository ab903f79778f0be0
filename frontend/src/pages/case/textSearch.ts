// Search inside a material's recognised text.

export interface Segment {
  text: string;
  match: boolean;
  index?: number; // which match, for the current-match mark
}

// Start offsets of every non-overlapping, case-insensitive occurrence.
export function findMatches(text: string, query: string): number[] {
  if (!query) return [];
  const hay = text.toLowerCase();
  const needle = query.toLowerCase();
  const out: number[] = [];
  let at = hay.indexOf(needle);
  while (at >= 0) {
    out.push(at);
    at = hay.indexOf(needle, at + needle.length);
  }
  return out;
}

// The text cut into plain and matched pieces for drawing.
export function segments(text: string, query: string): Segment[] {
  const starts = findMatches(text, query);
  if (starts.length === 0) return [{ text, match: false }];
  const out: Segment[] = [];
  let pos = 0;
  starts.forEach((s, i) => {
    if (s > pos) out.push({ text: text.slice(pos, s), match: false });
    out.push({ text: text.slice(s, s + query.length), match: true, index: i });
    pos = s + query.length;
  });
  if (pos < text.length) out.push({ text: text.slice(pos), match: false });
  return out;
}
