// For the desktop tests: against a running program's loopback server, puts
// a provider on the stand-in model server (scripted as the case overview
// reporter's agent), imports <folder> and waits until every material of it
// is recognised (has its source view). Then writes the case's
// detail answer to <out.json> and keeps the model server up until SIGTERM.
//
//   node recognised_case.mjs <loopback-ipc.json> <folder> <out.json>
import { renameSync, writeFileSync } from 'node:fs';
import { loopbackInvoker, useReporterProvider } from './loopback_case.mjs';

const [infoPath, folder, out] = process.argv.slice(2);
if (!infoPath || !folder || !out) {
  console.error('usage: node recognised_case.mjs <loopback-ipc.json> <folder> <out.json>');
  process.exit(2);
}
const invoke = loopbackInvoker(infoPath);

function fail(message) {
  console.error(`recognised_case: ${message}`);
  process.exit(1);
}

try {
  // The provider, the way the settings page saves one.
  await useReporterProvider(invoke, { name: '桌面测试模型', key: 'sk-desktop-test', fail });

  const imported = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
  if (imported.analysisHandoffStatus !== 'queued') fail(`the import answered ${JSON.stringify(imported)}`);
  const deadline = Date.now() + 240000;
  let detail;
  for (;;) {
    detail = await invoke('load_case_detail_v5', { caseFileId: imported.caseId });
    const items = detail.materials.items;
    if (items.length > 0 && items.every((i) => i.documentLinkId && i.contentKey)) break;
    if (Date.now() > deadline) fail(`not recognised: ${JSON.stringify(detail.materials)}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
  writeFileSync(`${out}.part`, JSON.stringify({ caseId: imported.caseId, detail }));
  renameSync(`${out}.part`, out);
} catch (err) {
  fail(err.stack || String(err));
}
