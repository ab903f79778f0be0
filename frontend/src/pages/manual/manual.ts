// The user manual: the same chapter files the back end puts in front of the
// manual assistant, their titles and sections, the manual's own links, and
// the conversation the page keeps and sends back with every question.

const files = import.meta.glob('../../../../src/models/llm_gateway/manual/*.md', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

export interface ManualSection {
  title: string;
}
export interface ManualChapter {
  id: string;
  title: string;
  body: string;
  sections: ManualSection[];
}

// "# " gives the title, each "## " a section.
export function parseChapter(id: string, body: string): ManualChapter {
  let title = id;
  const sections: ManualSection[] = [];
  for (const line of body.split('\n')) {
    if (line.startsWith('# ') && title === id) title = line.slice(2).trim();
    else if (line.startsWith('## ')) sections.push({ title: line.slice(3).trim() });
  }
  return { id, title, body, sections };
}

export function chaptersOf(all: Record<string, string>): ManualChapter[] {
  return Object.entries(all)
    .map(([path, body]) => parseChapter(path.slice(path.lastIndexOf('/') + 1).replace(/\.md$/, ''), body))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export const chapters: ManualChapter[] = chaptersOf(files);

// "manual:<id>" or "manual:<id>#<section>"; null for any other address.
export function manualTarget(href: string): { chapter: string; section: string | null } | null {
  if (!href.startsWith('manual:')) return null;
  const rest = decodeURIComponent(href.slice('manual:'.length));
  const hash = rest.indexOf('#');
  const chapter = hash < 0 ? rest : rest.slice(0, hash);
  if (!/^[0-9a-z-]+$/.test(chapter)) return null;
  return { chapter, section: hash < 0 ? null : rest.slice(hash + 1) || null };
}

// The manual's links name sections word for word, blanks included, which a
// Markdown link target cannot hold: they are written encoded before rendering.
export function encodeManualLinks(markdown: string): string {
  return markdown.replace(/\]\(manual:([^)\n]*)\)/g, (_m, target: string) => `](manual:${encodeURI(target)})`);
}

// What the page sends back with every question, as the command checks it.
export interface ManualTurn {
  role: 'user' | 'assistant';
  content: string;
}
export const MAX_QUESTION_CHARS = 1000;
export const MAX_TURNS = 20;
export const CLEAR_CHAT_TEXT = '清空对话';

export function questionChars(text: string): number {
  return [...text.trim()].length;
}

// The turns after an answer: the question and the answer appended.
export function afterAnswer(history: ManualTurn[], question: string, answer: string): ManualTurn[] {
  return [...history, { role: 'user', content: question.trim() }, { role: 'assistant', content: answer }];
}
