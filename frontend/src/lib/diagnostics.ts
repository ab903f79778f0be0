// What the page tells the back end's log about itself: its first paint,
// the stages it reaches, and errors nobody caught.
import { invoke } from '../ipc';

const reported = new Set<string>();

export function reportFirstPaint(): void {
  if (reported.has('first-paint')) return;
  reported.add('first-paint');
  invoke('report_ui_first_paint').catch(() => {});
}

// Each stage once per page load; the stage also becomes a performance mark,
// which the benchmarks measure up to.
export function reportStage(stage: string): void {
  if (reported.has(stage)) return;
  reported.add(stage);
  try {
    performance.mark(`qm:${stage}`);
  } catch {
    // Marks are only for measurement.
  }
  invoke('report_ui_stage', { stage }).catch(() => {});
}

let sentErrors = 0;
const MAX_ERRORS_PER_LOAD = 20;

export function reportFrontendError(kind: string, err: unknown, where?: string): void {
  if (sentErrors >= MAX_ERRORS_PER_LOAD) return;
  sentErrors += 1;
  const message = err instanceof Error ? err.message : String(err);
  const stack = err instanceof Error && err.stack ? err.stack.split('\n').slice(0, 8).join('\n') : '';
  const route = where ?? (typeof location !== 'undefined' ? location.hash.split('?')[0] : '');
  const line = `${kind} ${route}: ${message}${stack ? `\n${stack}` : ''}`;
  invoke('report_frontend_error', { message: line.slice(0, 4000) }).catch(() => {});
}

// The page's own console: the latest errors and warnings of this page load,
// which a feedback report carries in its diagnostic bundle.
export interface ConsoleEntry {
  level: 'error' | 'warn' | 'unhandled';
  message: string;
  at: string;
}

const consoleEntries: ConsoleEntry[] = [];
const MAX_CONSOLE_ENTRIES = 50;
const MAX_CONSOLE_MESSAGE = 4000;

function textOf(value: unknown): string {
  if (value instanceof Error) return value.stack ? `${value.message}\n${value.stack}` : value.message;
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export function keepConsoleEntry(level: ConsoleEntry['level'], parts: unknown[]): void {
  const message = parts.map(textOf).join(' ').slice(0, MAX_CONSOLE_MESSAGE);
  consoleEntries.push({ level, message, at: new Date().toISOString() });
  if (consoleEntries.length > MAX_CONSOLE_ENTRIES) consoleEntries.splice(0, consoleEntries.length - MAX_CONSOLE_ENTRIES);
}

// Oldest first, as copies.
export function recentConsoleEntries(): ConsoleEntry[] {
  return consoleEntries.map((e) => ({ ...e }));
}

export function installErrorReporting(): void {
  window.addEventListener('error', (e) => {
    keepConsoleEntry('error', [e.error ?? e.message]);
    reportFrontendError('error', e.error ?? e.message);
  });
  window.addEventListener('unhandledrejection', (e) => {
    keepConsoleEntry('unhandled', [e.reason]);
    reportFrontendError('unhandledrejection', e.reason);
  });
  for (const level of ['error', 'warn'] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      keepConsoleEntry(level, args);
      original(...args);
    };
  }
}
