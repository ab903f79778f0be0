// 钉钉 AI 听记 against the real program, our runtime and Debian's Chromium,
// with the minutes service's stand-in (QM_FAKE_DINGTALK_MINUTES) on
// 127.0.0.1 as the program's service address and a default http handler of
// the test's own as the system browser (on a private session bus):
// - 设置 → 外部服务 → 钉钉 AI 听记: a sign-in waiting for the browser is
//   cancelled; the next one is authorised in the "browser" and the page
//   shows it signed in, also after a reload;
// - in a case's conversation the agent lists the recordings and imports one:
//   both calls show as tool activity lines; the import became a document of
//   the case;
// - signed out on the page, the next listing shows the sign-in sentence as
//   the failed call's line.
//
//   node dingtalk_minutes_pages_test.mjs <runtime file> <data folder>   (QM_FAKE_DINGTALK_MINUTES, QM_WORK)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
mkdirSync(work, { recursive: true });

// The minutes service: its base address first, then answers one a line.
const program = process.env.QM_FAKE_DINGTALK_MINUTES;
if (!program) {
  console.error('the page test needs QM_FAKE_DINGTALK_MINUTES (the minutes service stand-in program)');
  process.exit(2);
}
const service = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const serviceLines = createInterface({ input: service.stdout });
const waiting = [];
serviceLines.on('line', (line) => waiting.shift()?.(line));
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
const { base_url: serviceBase } = JSON.parse(await nextLine());
async function toolCalls() {
  const answer = nextLine();
  service.stdin.write('calls\n');
  return JSON.parse(await answer);
}
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), dingtalk_base_url: serviceBase };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

// The system browser: a desktop entry that writes down the address it got.
const opened = join(work, 'opened');
writeFileSync(opened, '');
const apps = join(process.env.XDG_DATA_HOME || join(process.env.HOME, '.local', 'share'), 'applications');
const config = process.env.XDG_CONFIG_HOME || join(process.env.HOME, '.config');
mkdirSync(apps, { recursive: true });
mkdirSync(config, { recursive: true });
const opener = join(work, 'browser.sh');
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${opened}'\n`);
chmodSync(opener, 0o755);
writeFileSync(join(apps, 'qm-test-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${opener} %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n`);
writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=qm-test-browser.desktop\n');
const openedUrls = () => readFileSync(opened, 'utf8').split('\n').filter(Boolean);

// The agent: asked for the recordings it lists them and imports the first;
// asked again, it lists only.
const seen = { importAnswer: '', listAnswers: [] };
const agent = await startFakeModelServer({
  key: 'sk-minutes-agent',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('list_dingtalk_minutes')) return null;
    const messages = request.messages ?? [];
    const asked = [...messages].reverse().find((m) => m.role === 'user');
    const askedText = JSON.stringify(asked?.content ?? '');
    const results = messages.slice(messages.indexOf(asked)).filter((m) => m.role === 'tool');
    if (askedText.includes('导入')) {
      if (results.length === 0)
        return { toolCalls: [{ id: 'call-list', name: 'list_dingtalk_minutes', arguments: JSON.stringify({ query: '孙七' }) }] };
      if (results.length === 1) {
        seen.listAnswers.push(String(results[0].content));
        return { toolCalls: [{ id: 'call-import', name: 'import_dingtalk_minute', arguments: JSON.stringify({ uuid: 'minute-talk-0001' }) }] };
      }
      seen.importAnswer = String(results[1].content);
      return { content: '录音已导入本案成果。' };
    }
    if (results.length === 0) return { toolCalls: [{ id: 'call-list-again', name: 'list_dingtalk_minutes', arguments: '{}' }] };
    seen.listAnswers.push(String(results[0].content));
    return { content: '没能列出录音。' };
  },
});

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();
const connected = (page) => page.getByTestId('dingtalk-minutes-status').getAttribute('data-connected');

await check('设置 → 外部服务 → 钉钉 AI 听记: a cancelled sign-in, then one authorised in the browser', async (page, problems) => {
  await openRoute(page, info, '/settings/external');
  await until('the status', async () => (await connected(page)) === 'false', 30000);
  assert.equal(await text(page.getByTestId('dingtalk-minutes-status')), '未登录');
  assert.equal(await page.getByTestId('dingtalk-minutes-logout').count(), 0, 'nothing to sign out of');

  // The first sign-in waits for the browser and is cancelled there.
  await page.getByTestId('dingtalk-minutes-login').click();
  await page.getByTestId('dingtalk-minutes-waiting').waitFor({ timeout: 30000 });
  await until('the authorisation page opened', async () => openedUrls().length === 1, 30000);
  await page.getByTestId('dingtalk-minutes-cancel').click();
  await until('the cancel answered', async () => /已取消登录/.test(await text(page.getByTestId('dingtalk-minutes-note')).catch(() => '')), 30000);
  assert.equal(await page.getByTestId('dingtalk-minutes-error').count(), 0, 'a cancel is no failure');
  assert.equal(await connected(page), 'false');
  // The cancelled sign-in's page no longer answers.
  await assert.rejects(fetch(openedUrls()[0]));

  // The second one is authorised: the service sends the browser back to the program.
  await page.getByTestId('dingtalk-minutes-login').click();
  await until('the second authorisation page', async () => openedUrls().length === 2, 30000);
  const authorise = new URL(openedUrls()[1]);
  assert.equal(authorise.origin, serviceBase);
  assert.equal(authorise.searchParams.get('code_challenge_method'), 'S256');
  assert.equal(authorise.searchParams.get('scope'), 'qwennote:read');
  const shown = await fetch(authorise);
  assert.equal(shown.status, 200);
  assert.match(await shown.text(), /授权成功，可以关闭这个页面，回到卷宗台。/);
  await until('signed in', async () => (await connected(page)) === 'true', 30000);
  assert.match(await text(page.getByTestId('dingtalk-minutes-note')), /已登录钉钉 AI 听记/);
  assert.match(await text(page.getByTestId('dingtalk-minutes-status')), /^已登录/);
  assert.equal((await invoke('dingtalk_minutes_status')).connected, true);

  // A reload reads the stored sign-in back.
  await openRoute(page, info, '/settings/external');
  await until('still signed in', async () => (await connected(page)) === 'true', 30000);
  await page.getByTestId('dingtalk-minutes-logout').waitFor({ timeout: 15000 });
  assert.deepEqual(problems, []);
});

let workspaceId = '';
await check('工作台: the agent lists the recordings and imports one, each call shown as a tool line', async (page, problems) => {
  await addVerifiedProvider(page, info, agent.url, 'sk-minutes-agent');
  const folder = join(work, '孙七诉李八借款纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告孙七诉被告李八民间借贷纠纷一案，请求被告返还借款十万元。');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  ({ workspaceId } = await invoke('resolve_workbench_workspace_v5', { scopeKind: 'case', ownerId: caseId }));
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await field(page, 'chat-input').fill('把钉钉听记里和孙七谈话的录音导入本案');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('录音已导入本案成果')), null, { timeout: 180000 });

  const listed = page.locator('[data-testid="tool-call"][data-tool="list_dingtalk_minutes"]').first();
  const imported = page.locator('[data-testid="tool-call"][data-tool="import_dingtalk_minute"]').first();
  await imported.waitFor({ timeout: 60000 });
  assert.equal(await listed.getAttribute('data-ok'), 'true');
  assert.equal(await text(listed.getByTestId('tool-call-name')), '钉钉听记·列出录音');
  assert.equal(await text(listed.getByTestId('tool-call-detail')), '孙七');
  assert.equal(await imported.getAttribute('data-ok'), 'true');
  assert.equal(await text(imported.getByTestId('tool-call-name')), '钉钉听记·导入录音');

  // The service was asked with the stored sign-in, and the import became the case's document.
  const calls = await toolCalls();
  assert.ok(calls.includes('list_my_minutes'), calls.join(','));
  assert.ok(calls.includes('get_minutes_transcription'), calls.join(','));
  assert.match(seen.listAnswers[0], /minute-talk-0001/);
  const answer = JSON.parse(seen.importAnswer);
  assert.notEqual(answer.already_imported, true, seen.importAnswer);
  assert.equal(typeof answer.artifact_id, 'string', seen.importAnswer);
  assert.match(answer.title, /^钉钉听记·与孙七的案情沟通/);
  assert.equal(answer.transcript_complete, true);
  assert.deepEqual(problems, []);
});

await check('签出: after 退出登录 the next listing fails with the sign-in sentence on its line', async (page, problems) => {
  await openRoute(page, info, '/settings/external');
  await page.getByTestId('dingtalk-minutes-logout').click();
  await until('signed out', async () => (await connected(page)) === 'false', 30000);
  assert.match(await text(page.getByTestId('dingtalk-minutes-note')), /已退出登录/);
  assert.equal((await invoke('dingtalk_minutes_status')).connected, false);

  const before = (await toolCalls()).length;
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await field(page, 'chat-input').fill('再看看钉钉听记里有哪些录音');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('没能列出录音')), null, { timeout: 180000 });
  const failed = page.locator('[data-testid="tool-call"][data-tool="list_dingtalk_minutes"][data-ok="false"]').first();
  await failed.waitFor({ timeout: 60000 });
  assert.match(await text(failed.getByTestId('tool-call-detail')), /还没有登录钉钉 AI 听记/);
  assert.match(seen.listAnswers[1], /设置 → 外部服务 → 钉钉 AI 听记/);
  assert.equal((await toolCalls()).length, before, 'nothing was sent without a sign-in');
  assert.deepEqual(problems, []);
});

service.stdin.end();
await finish();
