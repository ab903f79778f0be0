// 快递查询 and 法院送达 against the real program and Debian's Chromium, with
// a Kuaidi100 stand-in (it checks the MD5 signature) and a court platform
// stand-in over HTTPS with a certificate of a test authority made here, both
// on 127.0.0.1. The court hosts resolve to benchmarking-range addresses
// through the settings' resolve map and reach the stand-in through the
// connect map, so the program's own address and TLS checks run as they do
// against the real platform. Then a case's conversation: the stand-in model
// hands a pasted court SMS to the agent's delivery tool, one document does
// not come, and the lawyer retries it from the card the conversation shows
// while the run waits.
//
//   node delivery_tools_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { addVerifiedProvider, field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
mkdirSync(work, { recursive: true });

// ---- Kuaidi100 stand-in
const md5 = (s) => createHash('md5').update(s, 'utf8').digest('hex').toUpperCase();
let kuaidiRequests = 0;
const kuaidi = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    kuaidiRequests += 1;
    const form = new URLSearchParams(body);
    res.setHeader('Content-Type', 'application/json');
    if (form.get('customer') !== 'CUST1' || form.get('sign') !== md5(form.get('param') + 'kuaidi-key' + 'CUST1')) {
      res.end(JSON.stringify({ result: false, returnCode: '501', message: '签名错误' }));
      return;
    }
    const param = JSON.parse(form.get('param'));
    if (param.num === 'SF1234567890' && param.phone === '1234') {
      res.end(JSON.stringify({ result: true, state: '0', data: [{ ftime: '2024-05-01 10:00:00', context: '快件已到达转运中心' }] }));
    } else {
      res.end(JSON.stringify({ result: false, message: '查询无结果' }));
    }
  });
});
await new Promise((r) => kuaidi.listen(0, '127.0.0.1', r));

// ---- the court platform stand-in, over HTTPS
const ca = join(work, 'ca');
mkdirSync(ca, { recursive: true });
writeFileSync(join(ca, 'ext.cnf'), 'subjectAltName=DNS:zxfw.court.test,DNS:files.court.test\n');
const openssl = (...args) => execFileSync('openssl', args, { cwd: ca, stdio: 'ignore' });
openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1', '-subj', '/CN=QuillMark Test CA',
  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', 'ca.key', '-out', 'ca.pem');
openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=zxfw.court.test', '-keyout', 'server.key', '-out', 'server.csr');
openssl('x509', '-req', '-days', '1', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-extfile', 'ext.cnf', '-out', 'server.pem');
const pdf = (text) => Buffer.from(`%PDF-1.4\n% ${text}\n%%EOF\n`);
let documentRequests = 0;
let secondAnswers503 = true;
const court = createHttpsServer({ key: readFileSync(join(ca, 'server.key')), cert: readFileSync(join(ca, 'server.pem')) }, (req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/yzw/yzw-zxfw-sdfw/api/v1/sdfw/getWsListBySdbhNew') {
      const asked = JSON.parse(body);
      res.setHeader('Content-Type', 'application/json');
      if (asked.sdbh === 'CAPTCHA') {
        res.end(JSON.stringify({ code: 200, data: null, msg: '请先输入验证码' }));
        return;
      }
      const doc = (n, name) => ({ c_wsmc: name, c_wjgs: 'pdf', wjlj: `https://files.court.test/d/${n}.pdf`, c_wsbh: `W${n}`, c_fymc: '北京市朝阳区人民法院' });
      res.end(JSON.stringify({ code: 200, data: [doc(1, '起诉状副本'), doc(2, '传票'), doc(3, '举证通知书')] }));
      return;
    }
    if (req.method === 'GET' && req.headers.host.startsWith('files.court.test') && req.url.startsWith('/d/')) {
      documentRequests += 1;
      if (req.url === '/d/2.pdf' && secondAnswers503) {
        res.statusCode = 503;
        res.end();
        return;
      }
      res.setHeader('Content-Type', 'application/pdf');
      res.end(pdf(req.url));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
});
await new Promise((r) => court.listen(0, '127.0.0.1', r));
const port = court.address().port;

const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = {
  ...(v5.service_endpoints ?? {}),
  kuaidi100_base_url: `http://127.0.0.1:${kuaidi.address().port}`,
  court_delivery_base_url: 'https://zxfw.court.test',
  court_delivery_storage_host: 'files.court.test',
  court_delivery_resolve_map: 'zxfw.court.test=198.18.0.5,files.court.test=198.18.0.6',
  court_delivery_connect_map: `198.18.0.5:443=127.0.0.1:${port},198.18.0.6:443=127.0.0.1:${port}`,
  court_delivery_ca_file: join(ca, 'ca.pem'),
};
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

const { check, finish } = await startBrowser();

await check('快递查询: an unverified key is verified by the first query; the parcel is listed, then forgotten', async (page, problems) => {
  await invoke('save_v5_kuaidi100_customer', { customer: 'CUST1' });
  await invoke('save_v5_kuaidi100_key', { secretInput: 'kuaidi-key' });
  await openRoute(page, info, '/tools/courier');
  await page.getByTestId('courier-empty').waitFor({ timeout: 30000 });

  // 顺丰 needs the phone suffix: refused before any request.
  await field(page, 'courier-number').fill('SF1234567890');
  await page.getByTestId('courier-query').click();
  await page.getByTestId('courier-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('courier-error').textContent(), /请输入有效运单号/);
  assert.equal(kuaidiRequests, 0);

  await field(page, 'courier-phone').fill('13800001234');
  await page.getByTestId('courier-query').click();
  await page.getByTestId('courier-track').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('courier-state').first().textContent(), '在途');
  assert.match(await page.getByTestId('courier-node').first().textContent(), /快件已到达转运中心/);
  const keys = await invoke('list_v5_credential_metadata', { ownerScope: { scope: 'global' } });
  assert.equal(keys.find((k) => k.provider_or_connector_id === 'connector.kuaidi100')?.state, 'valid');

  // 刷新未签收 asks only about parcels due again: one polled just now is not.
  const asked = kuaidiRequests;
  const refreshed = page.waitForResponse((r) => r.url().includes('/ipc/refresh_express_tracks'), { timeout: 30000 });
  await page.getByTestId('courier-refresh').click();
  assert.equal((await refreshed).status(), 200);
  await page.getByTestId('courier-track').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('courier-track').count(), 1);
  assert.equal(await page.getByTestId('courier-error').count(), 0);
  assert.equal(kuaidiRequests, asked);

  await page.getByTestId('courier-delete').click();
  await page.getByTestId('courier-empty').waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

const sms = (sdbh) =>
  `【北京市朝阳区人民法院】您有（2024）京0105民初12345号案件文书送达，请点击 https://zxfw.court.test/zxfw/#/pagesAjkj/app/wssd/index?qdbh=Q1&sdbh=${sdbh}&sdsin=X1 查看`;

await check('法院送达: preview, save to a folder, a retryable failure, then every document replayed', async (page, problems) => {
  const out = join(work, 'court-out');
  mkdirSync(out, { recursive: true });
  await openRoute(page, info, '/tools/court-delivery');
  await field(page, 'court-sms').fill('您好，请到法院领取材料');
  await page.getByTestId('court-preview').click();
  await page.getByTestId('court-note').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('court-note').textContent(), /没识别到人民法院在线服务一张网送达链接/);

  await field(page, 'court-sms').fill(sms('CAPTCHA'));
  await page.getByTestId('court-preview').click();
  await page.getByTestId('court-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('court-error').textContent(), /法院送达要先输入验证码才能取文书/);

  await field(page, 'court-sms').fill(sms('S1'));
  await page.getByTestId('court-preview').click();
  await page.getByTestId('court-doc').first().waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('court-doc').count(), 3);
  assert.equal(await page.getByTestId('court-case-no').textContent(), '（2024）京0105民初12345号');

  await field(page, 'court-folder').fill(out);
  await page.getByTestId('court-save').click();
  await page.locator('[data-testid="court-batch"][data-status="partial"]').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('court-saved').count(), 2);
  assert.equal(await page.getByTestId('court-failed').getAttribute('data-reason'), 'http_status');
  assert.match(await page.getByTestId('court-failed').textContent(), /可重试/);
  assert.equal(readdirSync(out).filter((f) => f.endsWith('.pdf')).length, 2);

  secondAnswers503 = false;
  await page.getByTestId('court-save').click();
  await page.locator('[data-testid="court-batch"][data-status="succeeded"]').waitFor({ timeout: 60000 });
  const requests = documentRequests;
  await page.getByTestId('court-save').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="court-saved"][data-replayed="true"]').length === 3,
    null, { timeout: 60000 });
  assert.equal(documentRequests, requests);
  const files = readdirSync(out);
  assert.equal(files.length, 3);
  for (const f of files) assert.match(f, /^.+-[0-9a-f]{64}-[0-9a-f]{64}\.pdf$/);
  assert.ok(existsSync(join(out, files[0])));
  assert.deepEqual(problems, []);
});

// ---- the stand-in model: asked about a court SMS it calls the delivery
// tool with the SMS, then answers once the tool's receipt is back.
const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const receipts = [];
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-court',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('inspect_court_delivery')) return null;
    const messages = request.messages ?? [];
    const asked = textOf([...messages].reverse().find((m) => m.role === 'user')?.content);
    if (!asked.includes('法院送达短信')) return null;
    const last = messages[messages.length - 1];
    if (last?.role !== 'tool')
      return { toolCalls: [{ id: 'call-court-1', name: 'inspect_court_delivery', arguments: JSON.stringify({ smsText: sms('S2') }) }] };
    receipts.push(textOf(last.content));
    return { content: '法院送达已处理，结果见回执。' };
  },
});

await check('a case conversation: the agent takes a court SMS in, one document does not come, and the lawyer retries it from the card', async (page, problems) => {
  const text = async (locator) => ((await locator.textContent()) ?? '').trim();
  await addVerifiedProvider(page, info, model.url, 'sk-court');
  const folder = join(work, '张甲诉李乙借款纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告张甲，被告李乙，请求判令被告归还借款一万元。');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  const { workspaceId } = await invoke('resolve_workbench_workspace_v5', { scopeKind: 'case', ownerId: caseId });
  const chat = await page.context().newPage();
  await openRoute(chat, info, `/workbench/${workspaceId}`);

  secondAnswers503 = true;
  await field(chat, 'chat-input').fill(`请处理这条法院送达短信：${sms('S2')}`);
  await chat.getByTestId('chat-send').click();

  // The run waits on the card: 传票 did not come.
  const card = chat.locator('[data-testid="court-confirmation"][data-state="pending"]');
  await card.waitFor({ timeout: 180000 });
  assert.deepEqual(await chat.getByTestId('court-confirmation-doc').allTextContents(), ['传票']);
  assert.match(await text(chat.getByTestId('court-confirmation-expiry')), /剩余 [0-4]:\d\d$/);
  assert.match(await text(chat.getByTestId('live-tool-call').first()), /正在处理法院送达短信/);
  const caseFolder = join(folder, '法院送达');
  assert.equal(readdirSync(caseFolder).filter((f) => f.endsWith('.pdf')).length, 2);

  // Still failing: the card says so and offers it again.
  await chat.getByTestId('court-confirmation-retry').click();
  await chat.locator('[data-testid="court-confirmation-item"][data-status="failed"]').waitFor({ timeout: 60000 });
  assert.equal(await text(chat.getByTestId('court-confirmation-item')), '传票法院平台暂时没有给出文书，可重试');
  await chat.locator('[data-testid="court-confirmation"][data-state="pending"]').waitFor({ timeout: 30000 });

  // Now the platform gives it: in, as an attachment of the case's workbench.
  secondAnswers503 = false;
  await chat.getByTestId('court-confirmation-retry').click();
  await chat.locator('[data-testid="court-confirmation"][data-state="done"]').waitFor({ timeout: 60000 });
  assert.equal(await chat.getByTestId('court-confirmation-item').getAttribute('data-status'), 'in');
  assert.match(await text(chat.getByTestId('court-confirmation-item')), /^传票已入库/);
  const inbox = join(info.dataRoot, 'v5', 'court-delivery-inbox');
  const held = readdirSync(inbox);
  assert.equal(held.length, 1);
  assert.equal(readdirSync(join(inbox, held[0])).filter((f) => f.endsWith('.pdf')).length, 1);

  // The run goes on: the model got the receipt, without the SMS's link fields.
  await chat.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('结果见回执')), null, { timeout: 120000 });
  assert.equal(receipts.length, 1);
  assert.match(receipts[0], /"status":"partial"/);
  assert.ok(!receipts[0].includes('sdsin'), 'the receipt holds the SMS link');

  // The stored call reads as the lawyer would have it.
  await openRoute(chat, info, `/workbench/${workspaceId}`);
  const call = chat.locator('[data-testid="tool-call"][data-tool="inspect_court_delivery"]');
  await call.waitFor({ timeout: 30000 });
  assert.equal(await text(call.getByTestId('tool-call-name')), '法院送达');
  assert.deepEqual(await call.getByTestId('tool-call-note').allTextContents(), ['部分文书没能取回，其余已存入本案「法院送达」文件夹']);
  await chat.close();
  assert.deepEqual(problems, []);
});

kuaidi.close();
court.close();
await model.close?.();
await finish();
