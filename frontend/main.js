// The first start page: the program's version, variant and data folder,
// each read through a command, so the whole road from page to back end and
// back is in use.
import { invoke, listen, transport } from '/ipc.js';

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

async function fill(id, load) {
  const el = document.getElementById(id);
  try {
    el.textContent = await load();
    el.dataset.state = 'ready';
    return true;
  } catch (err) {
    el.textContent = `读取失败：${errorText(err)}`;
    el.dataset.state = 'error';
    return false;
  }
}

async function start() {
  const status = document.getElementById('page-status');
  const results = await Promise.all([
    fill('app-version', async () => `v${await invoke('app_version')}`),
    fill('app-variant', async () => {
      const info = await invoke('get_app_variant_info');
      document.getElementById('product-name').textContent = info.productName;
      return `${info.productName}（${info.variant}）`;
    }),
    fill('data-root', async () => {
      const info = await invoke('collect_feedback_diagnostic');
      return info.system_info.data_dir;
    }),
  ]);
  const ok = results.every(Boolean);
  status.textContent = ok
    ? `已连接后台（${transport() === 'window' ? '窗口' : '本机调试通道'}）。`
    : '部分信息读取失败，请查看上方提示。';
  status.dataset.state = ok ? 'ready' : 'error';
  // The back end logs both, so a run can tell that the page came up and
  // that every answer arrived.
  try {
    await invoke('report_ui_first_paint');
    if (ok) await invoke('report_ui_stage', { stage: 'start_page_ready' });
  } catch (_) {
    // Only diagnostics: the page itself is already shown.
  }
}

// The window's placement is the page's to keep (the back end stores none):
// measured now and then and on a close, put back at start-up. A saved
// display that is gone brings the window back on the primary one.
const BOUNDS_KEY = 'quillmark.windowBounds.v1';
let lastNormal = null;

function loadBounds() {
  try {
    const saved = JSON.parse(localStorage.getItem(BOUNDS_KEY) || 'null');
    return saved && typeof saved.displayIdentity === 'string' && saved.normalRect ? saved : null;
  } catch {
    return null;
  }
}

async function saveBounds() {
  const m = await invoke('get_window_bounds_metrics');
  if (!m || typeof m.currentDisplayIdentity !== 'string') return;
  if (!m.maximized && !m.fullscreen) lastNormal = m.bounds;
  const previous = loadBounds();
  const normalRect = lastNormal || (previous && previous.normalRect) || m.bounds;
  const state = { displayIdentity: m.currentDisplayIdentity, normalRect, maximized: m.maximized, fullscreen: m.fullscreen };
  try {
    localStorage.setItem(BOUNDS_KEY, JSON.stringify(state));
  } catch (_) {
    // Storage unavailable: the window simply opens where the desktop puts it.
  }
}

function keepWindowState() {
  const saved = loadBounds();
  const restored = saved ? invoke('apply_window_bounds', { request: saved }).catch(() => {}) : Promise.resolve();
  restored.then(() => {
    invoke('report_ui_stage', { stage: 'window_bounds_restored' }).catch(() => {});
    saveBounds().catch(() => {});
    setInterval(() => saveBounds().catch(() => {}), 3000);
  });
  // The close guard: this page holds nothing unsaved, so it records the
  // placement and lets the close go on.
  listen('quillmark://close-requested', async () => {
    try {
      await saveBounds();
    } catch (_) {
      // A failed measurement never holds up the close.
    }
    try {
      const attemptId = await invoke('begin_app_close_guard');
      await invoke('resolve_app_close_guard', { attemptId, allowClose: true });
    } catch (_) {
      // Stale or ended attempt: the back end decides on its own.
    }
  });
}

start();
if (transport() === 'window') keepWindowState();
