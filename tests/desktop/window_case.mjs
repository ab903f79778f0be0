// For the window page test: against a running program's loopback server,
// puts a provider on the stand-in model server (scripted as the case
// overview reporter's agent) and recognition on our box, and writes <out>.provider; then waits for the
// case the window imports from <folder>, until every material of it is
// recognised (has its source view), and writes the case's detail answer to
// <out>. Keeps the model server up until SIGTERM.
//
//   node window_case.mjs <loopback-ipc.json> <folder> <out.json>
import { renameSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';
import { loopbackInvoker, useReporterProvider } from './loopback_case.mjs';

const [infoPath, folder, out] = process.argv.slice(2);
if (!infoPath || !folder || !out) {
  console.error('usage: node window_case.mjs <loopback-ipc.json> <folder> <out.json>');
  process.exit(2);
}
const invoke = loopbackInvoker(infoPath);

function fail(message) {
  console.error(`window_case: ${message}`);
  process.exit(1);
}

function writeAtomically(path, text) {
  writeFileSync(`${path}.part`, text);
  renameSync(`${path}.part`, path);
}

try {
  // The provider, the way the settings page saves one.
  await useReporterProvider(invoke, { name: '窗口测试模型', key: 'sk-window-test', fail });
  // Recognition on our box, as the settings page's 使用本机识别盒子 sets it:
  // the address the program started its own box on.
  const settings = await invoke('get_settings');
  const ourBox = await invoke('get_our_ocr_box_endpoint');
  await invoke('save_settings', { payload: { ...settings, ocr_provider: 'local', local_ocr_endpoint: ourBox } });
  writeAtomically(`${out}.provider`, 'ready\n');

  // The case the window imports.
  const deadline = Date.now() + 240000;
  let caseId = null;
  let detail;
  for (;;) {
    if (Date.now() > deadline) fail(caseId ? `not recognised: ${JSON.stringify(detail?.materials)}` : 'no case was imported');
    if (!caseId) {
      const cases = await invoke('independent_pi_list_linkable_cases', { input: { includeEnded: true } });
      // A case is named after its folder.
      const found = cases.find((c) => c.title === basename(folder));
      if (found) caseId = found.caseId;
    }
    if (caseId) {
      detail = await invoke('load_case_detail_v5', { caseFileId: caseId });
      const items = detail.materials.items;
      if (items.length > 0 && items.every((i) => i.documentLinkId && i.contentKey)) break;
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
  writeAtomically(out, JSON.stringify({ caseId, detail }));
} catch (err) {
  fail(err.stack || String(err));
}
