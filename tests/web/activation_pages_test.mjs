// Settings → AI services and text recognition show whether the key stored
// now was really verified, as the program's activation record answers for
// it: a stand-in MinerU and a stand-in model server on 127.0.0.1 accept one
// key each.
//
//   node activation_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker } from './harness.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const invoke = invoker(info);

// MinerU's task lookup: a key it accepts is told the task does not exist.
const mineruKey = 'sk-mineru-page-test';
const mineru = createServer((req, res) => {
  const known = req.headers.authorization === `Bearer ${mineruKey}`;
  res.writeHead(known ? 200 : 401, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(known ? { code: -60012, msg: 'task not found' } : { code: 'A0202', msg: 'invalid token' }));
});
await new Promise((r) => mineru.listen(0, '127.0.0.1', r));
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), mineru_base_url: `http://127.0.0.1:${mineru.address().port}` };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-activation-page' });
const { check, finish } = await startBrowser();

const mineruCredential = async () => {
  const list = await invoke('list_v5_credential_metadata', { ownerScope: { scope: 'global' } });
  return list.find((c) => c.provider_or_connector_id === 'ocr.mineru' && c.state === 'valid');
};

await check('a verified recognition key shows when it was verified, a key never verified says so', async (page, problems) => {
  await open(page, '/settings/ocr');
  await page.getByTestId('ocr-route').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('ocr-state-ocr.mineru').count(), 0);

  await field(page, 'ocr-key-ocr.mineru').fill('sk-wrong-key');
  await page.getByTestId('ocr-save-ocr.mineru').click();
  await page.getByText('Token 无效或已过期').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('ocr-state-ocr.mineru').count(), 0);

  await field(page, 'ocr-key-ocr.mineru').fill(mineruKey);
  await page.getByTestId('ocr-save-ocr.mineru').click();
  const state = page.getByTestId('ocr-state-ocr.mineru');
  await state.waitFor({ timeout: 30000 });
  assert.equal(await state.getAttribute('data-kind'), 'verified');
  assert.equal((await state.textContent()).trim(), '已验证');
  // The time shown is the activation's own.
  const credential = await mineruCredential();
  const view = await invoke('load_v5_capability_activation', {
    capability: 'ocr',
    providerId: 'ocr.mineru',
    credentialHandle: credential.handle,
    credentialRevision: credential.revision,
  });
  assert.equal(view.status, 'verified');
  assert.equal(view.credential.revision, credential.revision);
  const at = new Date(view.verifiedAt);
  const pad = (n) => String(n).padStart(2, '0');
  const shown = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
  assert.equal((await page.getByTestId('ocr-state-detail-ocr.mineru').textContent()).trim(), `验证于 ${shown}`);
  assert.ok(!(await page.content()).includes(mineruKey));

  // A new revision that no request to MinerU has proved is not verified,
  // even though the store holds it as valid.
  const saved = await invoke('save_v5_credential', {
    handle: credential.handle,
    providerOrConnectorId: 'ocr.mineru',
    kind: 'api_key',
    secretInput: 'sk-never-tried',
    expectedRevision: credential.revision,
    ownerScope: { scope: 'global' },
  });
  await invoke('verify_v5_credential', { handle: saved.handle, revision: saved.revision });
  await open(page, '/settings/ocr');
  await page.waitForFunction(
    () => document.querySelector('[data-testid="ocr-state-ocr.mineru"]')?.dataset.kind === 'unverified',
    null,
    { timeout: 30000 },
  );
  assert.equal((await page.getByTestId('ocr-state-ocr.mineru').textContent()).trim(), '未验证');
  assert.deepEqual(problems, []);
});

await check('a verified AI service shows its verified model on its profile line', async (page, problems) => {
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('自建模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-activation-page');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  const line = page.locator('[data-profile="自建模型"]');
  const state = line.getByTestId('profile-state');
  await state.waitFor({ timeout: 30000 });
  assert.equal(await state.getAttribute('data-kind'), 'verified');
  assert.match(await line.getByTestId('profile-state-detail').textContent(), /^验证于 \d{4}-\d\d-\d\d \d\d:\d\d，模型 fake-chat$/);
  assert.deepEqual(problems, []);
});

mineru.close();
await finish();
