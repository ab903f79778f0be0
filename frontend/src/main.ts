// Sets up the page: the IPC key is read first (ipc.ts takes it from the
// address before the router sees the fragment), then the app.
import './ipc';
import { createApp } from 'vue';
import { createPinia } from 'pinia';
import { provideGlobalConfig } from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
import dayjs from 'dayjs';
import 'dayjs/locale/zh-cn';
// Each component brings its own styles where it is used; the shared
// variables and base rules come first.
import 'element-plus/es/components/base/style/css';
import './app.css';
import { installErrorReporting, reportFrontendError } from './lib/diagnostics';
import { errorText, invoke, transport } from './ipc';
import { keepWindowState } from './lib/window-state';
import { countRouteViews } from './lib/featureUsage';

dayjs.locale('zh-cn');
installErrorReporting();

const params = new URLSearchParams(location.search);
const isStickyNote = params.get('window') === 'sticky-note';

async function start(): Promise<void> {
  if (isStickyNote) {
    const { default: StickyNotePage } = await import('./pages/sticky-note/StickyNotePage.vue');
    const app = createApp(StickyNotePage, {
      caseId: params.get('caseId'),
      workspaceId: params.get('workspaceId'),
    });
    provideGlobalConfig({ locale: zhCn }, app, true);
    app.config.errorHandler = (err) => reportFrontendError('vue', err);
    app.mount('#app');
    return;
  }
  const [{ default: App }, { router }] = await Promise.all([import('./App.vue'), import('./router')]);
  const app = createApp(App);
  app.use(createPinia());
  app.use(router);
  countRouteViews(router);
  provideGlobalConfig({ locale: zhCn }, app, true);
  app.config.errorHandler = (err) => {
    console.error(err);
    reportFrontendError('vue', err);
  };
  app.mount('#app');
  if (transport() === 'window') keepWindowState();
}

// When the interface itself cannot load, a plain screen offers the one-step
// report with the caught stack (the normal feedback form is out of reach).
function showStartupFailure(err: unknown): void {
  const stack = err instanceof Error ? `${err.name}: ${err.message}\n${err.stack ?? ''}` : String(err);
  const root = document.getElementById('app') ?? document.body;
  root.innerHTML = '';
  const box = document.createElement('section');
  box.setAttribute('data-testid', 'startup-failure');
  const title = document.createElement('h2');
  title.textContent = '界面加载失败';
  const detail = document.createElement('pre');
  detail.textContent = stack;
  const send = document.createElement('button');
  send.type = 'button';
  send.textContent = '发送报告';
  send.setAttribute('data-testid', 'startup-failure-send');
  const result = document.createElement('p');
  result.setAttribute('role', 'status');
  result.setAttribute('data-testid', 'startup-failure-result');
  send.onclick = async () => {
    send.disabled = true;
    try {
      const ticket = await invoke<{ id: string }>('report_startup_failure_feedback', { stack });
      result.textContent = `报告已发送（编号 ${ticket.id.slice(0, 8)}）。`;
    } catch (e) {
      result.textContent = `发送失败：${errorText(e)}`;
      send.disabled = false;
    }
  };
  box.append(title, detail, send, result);
  root.append(box);
}

start().catch((err) => {
  reportFrontendError('startup', err);
  showStartupFailure(err);
});
