// For the window page test: against a running program's loopback server,
// puts a provider on the stand-in model server (scripted as the case
// overview reporter's agent) and recognition on our box, and writes <out>.provider; then waits for the
// case the window imports from <folder>, until every material of it is
// recognised (has its source view), and writes the case's detail answer to
// <out>. Keeps the model server up until SIGTERM.
//
//   node window_case.mjs <loopback-ipc.json> <folder> <out.json>
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';
import { startFakeModelServer } from '../web/fake_model_server.mjs';
import { reporterAgent } from '../web/reporter_agent.mjs';

const [infoPath, folder, out] = process.argv.slice(2);
if (!infoPath || !folder || !out) {
  console.error('usage: node window_case.mjs <loopback-ipc.json> <folder> <out.json>');
  process.exit(2);
}
const info = JSON.parse(readFileSync(infoPath, 'utf8'));
const base = `http://127.0.0.1:${info.port}/`;

async function invoke(command, args = {}) {
  const r = await fetch(new URL(`ipc/${command}`, base), {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${command}: ${text}`);
  return text === '' ? null : JSON.parse(text);
}

function fail(message) {
  console.error(`window_case: ${message}`);
  process.exit(1);
}

function writeAtomically(path, text) {
  writeFileSync(`${path}.part`, text);
  renameSync(`${path}.part`, path);
}

const key = 'sk-window-test';
const model = await startFakeModelServer({ model: 'fake-chat', key, respond: reporterAgent() });
process.on('SIGTERM', async () => {
  await model.close();
  process.exit(0);
});

try {
  // The provider, the way the settings page saves one.
  const view = await invoke('add_custom_llm_profile', { name: '窗口测试模型', activate: true });
  const profileId = view.custom_llm_active_id;
  const vaultName = !profileId || profileId === 'default' ? 'pi.quillmark-custom' : `pi.quillmark-custom.${profileId}`;
  await invoke('save_v5_credential', {
    providerOrConnectorId: vaultName,
    kind: 'api_key',
    secretInput: key,
    ownerScope: { scope: 'provider', id: vaultName },
  });
  await invoke('verify_custom_llm_profile', { profileId, endpoint: model.url });
  await invoke('select_custom_llm_model', { profileId, modelId: 'fake-chat' });
  const list = await invoke('list_v5_credential_metadata', { ownerScope: { scope: 'provider', id: vaultName } });
  const credential = list.find((c) => c.state !== 'revoked' && c.secret_present);
  if (!credential) fail(`the saved key is not listed: ${JSON.stringify(list)}`);
  const verified = await invoke('verify_and_activate_v5_pi', {
    input: { providerId: 'quillmark-custom', modelId: 'fake-chat', credentialHandle: credential.handle, credentialRevision: credential.revision },
  });
  if (!verified.ok) fail(`the provider was not verified: ${JSON.stringify(verified)}`);
  // Recognition on our box, as the settings page's 使用本机识别盒子 sets it.
  const settings = await invoke('get_settings');
  await invoke('save_settings', { payload: { ...settings, ocr_provider: 'local', local_ocr_endpoint: 'http://127.0.0.1:8893' } });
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
