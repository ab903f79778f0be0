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
import { transport } from './ipc';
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

void start();
