// The window's placement is the page's to keep (the back end stores none):
// measured now and then and on a close, put back at start-up. A saved
// display that is gone brings the window back on the primary one.
// The close guard lets a close go on unless a form holds unsaved input.
import { invoke, listen } from '../ipc';
import { reportStage } from './diagnostics';
import { confirmDiscard, hasUnsavedInput } from './unsaved';

const BOUNDS_KEY = 'quillmark.windowBounds.v1';

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}
interface Metrics {
  currentDisplayIdentity?: unknown;
  bounds: Rect;
  maximized: boolean;
  fullscreen: boolean;
}
interface SavedBounds {
  displayIdentity: string;
  normalRect: Rect;
  maximized: boolean;
  fullscreen: boolean;
}

let lastNormal: Rect | null = null;

function loadBounds(): SavedBounds | null {
  try {
    const saved = JSON.parse(localStorage.getItem(BOUNDS_KEY) || 'null') as SavedBounds | null;
    return saved && typeof saved.displayIdentity === 'string' && saved.normalRect ? saved : null;
  } catch {
    return null;
  }
}

async function saveBounds(): Promise<void> {
  const m = await invoke<Metrics | null>('get_window_bounds_metrics');
  if (!m || typeof m.currentDisplayIdentity !== 'string') return;
  if (!m.maximized && !m.fullscreen) lastNormal = m.bounds;
  const previous = loadBounds();
  const normalRect = lastNormal || (previous && previous.normalRect) || m.bounds;
  const state: SavedBounds = { displayIdentity: m.currentDisplayIdentity, normalRect, maximized: m.maximized, fullscreen: m.fullscreen };
  try {
    localStorage.setItem(BOUNDS_KEY, JSON.stringify(state));
  } catch {
    // Storage unavailable: the window simply opens where the desktop puts it.
  }
}

export async function answerClose(): Promise<void> {
  let attemptId: number;
  try {
    attemptId = await invoke<number>('begin_app_close_guard');
  } catch {
    return; // another attempt is open, or the close ended: the back end decides
  }
  let allowClose = true;
  if (hasUnsavedInput()) allowClose = await confirmDiscard('关闭窗口');
  if (allowClose) {
    try {
      await saveBounds();
    } catch {
      // A failed measurement never holds up the close.
    }
  }
  try {
    await invoke('resolve_app_close_guard', { attemptId, allowClose });
  } catch {
    // Stale or ended attempt.
  }
}

export function keepWindowState(): void {
  const saved = loadBounds();
  const restored = saved ? invoke('apply_window_bounds', { request: saved }).catch(() => {}) : Promise.resolve();
  void restored.then(() => {
    reportStage('window_bounds_restored');
    saveBounds().catch(() => {});
    setInterval(() => saveBounds().catch(() => {}), 3000);
  });
  listen('quillmark://close-requested', () => {
    void answerClose();
  });
}
