import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';

// The review opinion as the lawyer will read it in the exported files:
// its Markdown rendered (raw HTML in it stays text), then sanitised. The
// tool page and the review history show it through this one renderer.
const opinionMarkdown = new MarkdownIt({ html: false, linkify: false, breaks: false });

export function renderOpinion(markdown: string | null | undefined): string {
  return DOMPurify.sanitize(opinionMarkdown.render(markdown ?? ''));
}
