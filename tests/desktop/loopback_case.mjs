// Shared by the desktop tests' case scripts: commands over a running
// program's loopback server, and a provider on the stand-in model server
// (scripted as the case overview reporter's agent), saved and verified the
// way the settings page does it.
import { readFileSync } from 'node:fs';
import { startFakeModelServer } from '../web/fake_model_server.mjs';
import { reporterAgent } from '../web/reporter_agent.mjs';

export function loopbackInvoker(infoPath) {
  const info = JSON.parse(readFileSync(infoPath, 'utf8'));
  const base = `http://127.0.0.1:${info.port}/`;
  return async function invoke(command, args = {}) {
    const r = await fetch(new URL(`ipc/${command}`, base), {
      method: 'POST',
      headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${command}: ${text}`);
    return text === '' ? null : JSON.parse(text);
  };
}

// Starts the model server, saves `key` for a new active profile `name` and
// verifies the provider on it; answers the server (closed on SIGTERM) or
// calls `fail` with what went wrong.
export async function useReporterProvider(invoke, { name, key, fail }) {
  const model = await startFakeModelServer({ model: 'fake-chat', key, respond: reporterAgent() });
  process.on('SIGTERM', async () => {
    await model.close();
    process.exit(0);
  });
  const view = await invoke('add_custom_llm_profile', { name, activate: true });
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
  return model;
}
