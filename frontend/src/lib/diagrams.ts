// What the pages need around the drawings the back end makes: the one way an
// SVG reaches a page, the style names of the legal-relation map, its
// emphasis as the lawyer picks it, and the relation blocks of a document.
import DOMPurify from 'dompurify';

// SVG from the back end is inserted only after DOMPurify's SVG profile;
// inline styles are dropped too, since the page's policy refuses them.
export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true },
    FORBID_TAGS: ['style', 'foreignObject'],
    FORBID_ATTR: ['style'],
  });
}

// The chart workspace keeps the timeline's style names; the legal-relation
// map is drawn in the style that stands for each of them.
const relationStyles: Record<string, string> = { 松烟风: '松石风', 白描: '白描', 点阵风: '听澜风' };
export function relationStyleFor(workspaceMode: string): string {
  return relationStyles[workspaceMode] ?? workspaceMode;
}
// Only this style of the map draws emphasis.
export const EMPHASIS_STYLE = '松石风';
export const MAX_EMPHASIS = 2;

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function edgeEnds(edge: unknown): { from: string; to: string; label: string } {
  if (Array.isArray(edge)) return { from: text(edge[0]), to: text(edge[1]), label: text(edge[2]) };
  if (isObject(edge)) return { from: text(edge.from), to: text(edge.to), label: text(edge.label) };
  return { from: '', to: '', label: '' };
}

export interface RelationNodeChoice {
  id: string;
  name: string;
}
export interface RelationEdgeChoice {
  // The relation's number as the render command counts it: two arrows with
  // the same ends are one relation, numbered where the first stood.
  number: number;
  from: string;
  to: string;
  label: string;
  // The positions in the map's own list that make it up.
  positions: number[];
}

export function relationNodes(map: unknown): RelationNodeChoice[] {
  const nodes = isObject(map) && Array.isArray(map.nodes) ? map.nodes : [];
  return nodes
    .filter(isObject)
    .map((n) => ({ id: text(n.id), name: text(n.name) || text(n.id) }))
    .filter((n) => n.id !== '');
}

export function relationEdges(map: unknown): RelationEdgeChoice[] {
  const edges = isObject(map) && Array.isArray(map.edges) ? map.edges : [];
  const merged: RelationEdgeChoice[] = [];
  edges.forEach((edge, position) => {
    const { from, to, label } = edgeEnds(edge);
    if (!from || !to || !label) return;
    const same = merged.find((e) => e.from === from && e.to === to);
    if (same) {
      same.label = `${same.label}；${label}`;
      same.positions.push(position);
    } else {
      merged.push({ number: merged.length, from, to, label, positions: [position] });
    }
  });
  return merged;
}

// "甲公司→乙公司 租赁" for the picker.
export function relationEdgeText(map: unknown, edge: RelationEdgeChoice): string {
  const names = new Map(relationNodes(map).map((n) => [n.id, n.name]));
  return `${names.get(edge.from) ?? edge.from}→${names.get(edge.to) ?? edge.to} ${edge.label}`;
}

const emphasised = (v: unknown) => isObject(v) && v.emphasis === true;

// The emphasis a stored map carries, as the render command takes it.
export function relationEmphasis(map: unknown): { nodes: string[]; edges: number[] } {
  const rawNodes = isObject(map) && Array.isArray(map.nodes) ? map.nodes : [];
  const rawEdges = isObject(map) && Array.isArray(map.edges) ? map.edges : [];
  const nodes = rawNodes.filter(emphasised).map((n) => text((n as Json).id));
  const edges = relationEdges(map)
    .filter((e) => e.positions.some((p) => emphasised(rawEdges[p])))
    .map((e) => e.number);
  return { nodes, edges };
}

// A pick is "n:<id>" for a module or "e:<number>" for a relation.
export function emphasisPicks(map: unknown): string[] {
  const { nodes, edges } = relationEmphasis(map);
  return [...nodes.map((id) => `n:${id}`), ...edges.map((n) => `e:${n}`)];
}

// The map with exactly the picked modules and relations emphasised (a
// relation's flag sits on the first arrow that makes it up).
export function withEmphasis(map: unknown, picks: string[]): Json {
  const source = isObject(map) ? map : {};
  const nodeIds = new Set(picks.filter((p) => p.startsWith('n:')).map((p) => p.slice(2)));
  const edgeNumbers = new Set(picks.filter((p) => p.startsWith('e:')).map((p) => Number(p.slice(2))));
  const flagged = new Set(relationEdges(source).filter((e) => edgeNumbers.has(e.number)).map((e) => e.positions[0]));
  const flag = (item: unknown, on: boolean): unknown => {
    // An arrow written as an array takes its object form to carry the flag.
    if (Array.isArray(item) && on) {
      const [from, to, label, line] = item;
      item = line === undefined ? { from, to, label } : { from, to, label, line };
    }
    if (!isObject(item)) return item;
    const { emphasis: _old, ...rest } = item;
    return on ? { ...rest, emphasis: true } : rest;
  };
  const out: Json = { ...source };
  if (Array.isArray(source.nodes)) out.nodes = source.nodes.map((n) => flag(n, isObject(n) && nodeIds.has(text(n.id))));
  if (Array.isArray(source.edges)) out.edges = source.edges.map((e, i) => flag(e, flagged.has(i)));
  return out;
}

// ------------------------------------------------ relation blocks of a document

export type DocumentSegment = { kind: 'text'; text: string } | { kind: 'relation'; map: Json };

// The same fence the save check looks for.
const VISUAL_FENCE = /```quillmark-visual[ \t]*\n([\s\S]*?)```/g;

// The text of a document cut around its legal-relation blocks; other visual
// blocks, and blocks that are not JSON, stay in the text.
export function documentSegments(markdown: string): DocumentSegment[] {
  const out: DocumentSegment[] = [];
  let last = 0;
  for (const m of markdown.matchAll(VISUAL_FENCE)) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(m[1]);
    } catch {
      continue;
    }
    if (!isObject(parsed) || parsed.layout !== 'legal_relation') continue;
    const start = m.index ?? 0;
    if (start > last) out.push({ kind: 'text', text: markdown.slice(last, start) });
    out.push({ kind: 'relation', map: relationBlockMap(parsed) });
    last = start + m[0].length;
  }
  if (last < markdown.length || out.length === 0) out.push({ kind: 'text', text: markdown.slice(last) });
  return out;
}

// A block as the save check reads it: relations under `edges`, a line
// style in the map's own words, names taken from labels, texts trimmed.
export function relationBlockMap(block: Json): Json {
  const chart: Json = { ...block };
  if ((chart.edges === undefined || chart.edges === null) && 'relations' in chart) {
    chart.edges = chart.relations;
    delete chart.relations;
  }
  const trim = (o: Json, keys: string[]) => {
    for (const k of keys) if (typeof o[k] === 'string') o[k] = (o[k] as string).trim();
  };
  if (Array.isArray(chart.edges)) {
    chart.edges = chart.edges.map((e) => {
      if (!isObject(e)) return e;
      const edge: Json = { ...e };
      trim(edge, ['from', 'to', 'label']);
      const hasLine = edge.line !== undefined && edge.line !== null && edge.line !== '';
      if (!hasLine && edge.style === 'dashed') edge.line = '虚线';
      else if (!hasLine && edge.style === 'solid') edge.line = '实线';
      return edge;
    });
  }
  if (Array.isArray(chart.nodes)) {
    chart.nodes = chart.nodes.map((n) => {
      if (!isObject(n)) return n;
      const node: Json = { ...n };
      trim(node, ['id', 'name', 'label', 'note']);
      if ((node.name === undefined || node.name === null) && 'label' in node) node.name = node.label;
      return node;
    });
  }
  return chart;
}
