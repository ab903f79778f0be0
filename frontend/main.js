// The first start page: the program's version, variant and data folder,
// each read through a command, so the whole road from page to back end and
// back is in use.
import { invoke, transport } from '/ipc.js';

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

start();
