// 设置 → 所内协同 in headless Chromium against the running program, with our
// collaboration server on 127.0.0.1 in a scratch folder.
//
//   node firm_collab_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage, until } from './harness.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const invoke = invoker(info);
const serverProgram = process.env.QM_FIRM_COLLAB_SERVER;
const toolProgram = process.env.QM_FIRM_COLLAB_TOOL;
const data = join(process.env.QM_WORK, 'collab-server');
mkdirSync(data, { recursive: true });

const server = spawn(serverProgram, ['serve', '--data', data, '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once('line', (line) => resolve(line.replace(/^listening /, '')));
  server.once('exit', () => reject(new Error('the collaboration server did not start')));
});
process.on('exit', () => server.kill('SIGKILL'));
const invite = (login, display) => execFileSync(serverProgram, ['invite', login, display, '--data', data], { encoding: 'utf8' }).trim();

// The desktop's default program for Word files, in the test's own home: it
// writes down what it was asked to open (GIO reads both files from there).
const opened = join(process.env.QM_WORK, 'opened');
{
  const apps = join(process.env.XDG_DATA_HOME || join(process.env.HOME, '.local', 'share'), 'applications');
  const config = process.env.XDG_CONFIG_HOME || join(process.env.HOME, '.config');
  mkdirSync(apps, { recursive: true });
  mkdirSync(config, { recursive: true });
  const opener = join(process.env.QM_WORK, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf 'open %s\\n' "$1" >>'${opened}'\n`);
  chmodSync(opener, 0o755);
  const word = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
  writeFileSync(join(apps, 'qm-collab-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${opener} %f\nMimeType=${word};\nNoDisplay=true\n`);
  writeFileSync(join(config, 'mimeapps.list'), `[Default Applications]\n${word}=qm-collab-opener.desktop\n`);
}
const openedPaths = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n') : []);

const { check, finish } = await startBrowser();

await check('a bad login string is refused with its text and the field keeps it', async (page, problems) => {
  await open(page, '/settings/firm-collab');
  await page.getByTestId('firm-collab-panel').waitFor();
  await field(page, 'firm-collab-login-string').fill('http://8.8.8.8#abc');
  await page.getByTestId('firm-collab-login').click();
  const error = page.getByTestId('firm-collab-error');
  await error.waitFor({ timeout: 30000 });
  assert.match(await error.textContent(), /明文 http 只能连本机、所内网或 Tailscale 地址/);
  assert.equal(await field(page, 'firm-collab-login-string').inputValue(), 'http://8.8.8.8#abc');
  await field(page, 'firm-collab-login-string').fill(`${url}#ab cd`);
  await page.getByTestId('firm-collab-login').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="firm-collab-error"]')?.textContent?.includes('登录串里的邀请码格式不对'));
  assert.deepEqual(problems, []);
});

await check('signing in shows the account, renames and polls without showing the code', async (page, problems) => {
  const loginString = invite('zhang', '张律师');
  const code = loginString.slice(loginString.lastIndexOf('#') + 1);
  await open(page, '/settings/firm-collab');
  await field(page, 'firm-collab-login-string').fill(loginString);
  await page.getByTestId('firm-collab-login').click();
  await page.getByTestId('firm-collab-account').waitFor({ timeout: 60000 });
  assert.equal((await page.getByTestId('firm-collab-server').textContent()).trim(), url);
  assert.equal((await page.getByTestId('firm-collab-login-name').textContent()).trim(), 'zhang');
  assert.equal((await page.getByTestId('firm-collab-display').textContent()).trim(), '张律师');
  assert.ok(!(await page.content()).includes(code));
  const poll = page.getByTestId('firm-collab-poll');
  await page.getByTestId('firm-collab-poll-now').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="firm-collab-poll"]')?.getAttribute('data-state') === 'ok', null, { timeout: 30000 });
  assert.match(await poll.textContent(), /没有未读留言/);

  await field(page, 'firm-collab-new-display').fill('-坏名字');
  await page.getByTestId('firm-collab-rename').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="firm-collab-error"]')?.textContent?.includes('显示名不能以 - 开头'));
  await field(page, 'firm-collab-new-display').fill('张大律师');
  await page.getByTestId('firm-collab-rename').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="firm-collab-display"]')?.textContent?.trim() === '张大律师', null, { timeout: 30000 });
  const account = await invoke('firm_collab_get_account');
  assert.equal(account.display, '张大律师');
  assert.ok(!JSON.stringify(account).includes('token'));

  await page.getByTestId('firm-collab-logout').click();
  await field(page, 'firm-collab-login-string').waitFor({ timeout: 30000 });
  assert.equal((await invoke('firm_collab_get_account')).loggedIn, false);
  assert.deepEqual(problems, []);
});

await check('所内协同: a project, its member, the colleague\'s message and the read mark', async (page, problems) => {
  await invoke('firm_collab_login', { loginString: invite('chen', '陈律师') });
  // The colleague works through the tool from a home of their own.
  const home = join(process.env.QM_WORK, 'colleague');
  const folder = join(process.env.QM_WORK, 'colleague-case');
  mkdirSync(folder, { recursive: true });
  const tool = (...args) => JSON.parse(execFileSync(toolProgram, ['--json', ...args], { encoding: 'utf8', env: { ...process.env, COLLAB_HOME: home } }));
  const colleague = invite('li', '李律师');
  assert.equal(tool('--device', '同事电脑', '--', 'login', colleague.slice(0, colleague.lastIndexOf('#')), colleague.slice(colleague.lastIndexOf('#') + 1)).ok, true);

  await open(page, '/firm-collab');
  await page.getByTestId('fc-projects').waitFor({ timeout: 30000 });
  await page.locator('[data-user="li"]').waitFor();
  await field(page, 'fc-project-name').fill('张三诉李四');
  await page.getByTestId('fc-create-project').click();
  await page.getByTestId('fc-members').waitFor({ timeout: 30000 });
  await page.locator('[data-member="chen"]').waitFor();
  await field(page, 'fc-member-login').fill('nobody');
  await page.getByTestId('fc-add-member').click();
  await page.getByTestId('fc-error').waitFor({ timeout: 30000 });
  assert.equal(await field(page, 'fc-member-login').inputValue(), 'nobody');
  await field(page, 'fc-member-login').fill('li');
  await page.getByTestId('fc-add-member').click();
  await page.locator('[data-member="li"]').waitFor({ timeout: 30000 });

  const projectId = (await invoke('firm_collab_projects')).find((p) => p.name === '张三诉李四').id;
  assert.equal(tool('--dir', folder, '--', 'bind', String(projectId)).ok, true);
  assert.equal(tool('--dir', folder, '--to', 'chen', '--want', 'look', '--', 'send', '请看一下起诉状').ok, true);

  await open(page, '/firm-collab');
  const message = page.locator('[data-message]').filter({ hasText: '请看一下起诉状' });
  await message.waitFor({ timeout: 30000 });
  assert.match(await message.textContent(), /李律师/);
  assert.match(await message.textContent(), /请看一下/);
  await page.getByTestId('fc-read-all').click();
  await page.getByTestId('fc-inbox-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('fc-inbox-all').click();
  await page.locator('[data-message][data-read="true"]').first().waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('fc-pending').textContent()).includes('你点「发送」才会发出'), true);
  assert.deepEqual(problems, []);
});

await check('the case page binds the case, pulls the colleague\'s file and leaves the project', async (page, problems) => {
  const caseFolder = join(process.env.QM_WORK, '张三诉李四');
  mkdirSync(caseFolder, { recursive: true });
  writeFileSync(join(caseFolder, '起诉状.txt'), '原告张三诉被告李四');
  const caseId = await importThroughPage(page, info, caseFolder);
  assert.ok(caseId);
  // The colleague shares a file in the project.
  const home = join(process.env.QM_WORK, 'colleague');
  const folder = join(process.env.QM_WORK, 'colleague-case');
  writeFileSync(join(folder, '代理词.docx'), '第一稿');
  const sent = JSON.parse(execFileSync(toolProgram, ['--json', '--dir', folder, '--to', 'chen', '--file', '代理词.docx', '--', 'send', '代理词初稿'],
    { encoding: 'utf8', env: { ...process.env, COLLAB_HOME: home } }));
  assert.equal(sent.ok, true);

  await open(page, `/case/${caseId}`);
  await page.click('#tab-firm-collab');
  await page.getByTestId('cfc-project').click();
  await page.locator('.el-select-dropdown__item', { hasText: '张三诉李四' }).click();
  await page.getByTestId('cfc-bind').click();
  await page.getByTestId('cfc-binding').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('cfc-binding').textContent(), /所内协同\/张三诉李四/);
  const file = page.locator('[data-file="代理词.docx"]');
  await file.waitFor({ timeout: 30000 });
  assert.equal(await file.getAttribute('data-state'), 'remote_only');
  await file.getByTestId('cfc-pull').click();
  await page.waitForFunction(() => document.querySelector('[data-file="代理词.docx"]')?.getAttribute('data-state') === 'same', null, { timeout: 30000 });
  assert.equal(readFileSync(join(caseFolder, '所内协同', '张三诉李四', '代理词.docx'), 'utf8'), '第一稿');
  // 打开 hands the pulled file to the desktop's program for it.
  await file.getByTestId('cfc-open').click();
  await until('the desktop program got the shared file',
    async () => openedPaths().includes(`open ${realpathSync(join(caseFolder, '所内协同', '张三诉李四', '代理词.docx'))}`), 30000);
  assert.equal(await page.getByTestId('cfc-error').count(), 0);
  await page.getByTestId('cfc-leave').click();
  await page.getByTestId('cfc-bind').waitFor({ timeout: 30000 });
  assert.equal(await invoke('firm_collab_case_binding', { caseId }), null);
  assert.deepEqual(problems, []);
});

await check('所内协同: inviting a colleague to a case through the form makes the project, its folder and the member', async (page, problems) => {
  const caseFolder = join(process.env.QM_WORK, '王五诉赵六');
  mkdirSync(caseFolder, { recursive: true });
  writeFileSync(join(caseFolder, '起诉状.txt'), '原告王五诉被告赵六');
  const caseId = await importThroughPage(page, info, caseFolder);
  assert.ok(caseId);

  await open(page, '/firm-collab');
  await page.getByTestId('fc-invite').waitFor({ timeout: 30000 });
  await page.locator('[data-user="li"]').waitFor({ timeout: 30000 });
  await page.getByTestId('fc-invite-case').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '王五诉赵六' }).click();
  await field(page, 'fc-invite-name').fill('王五诉赵六');
  await page.getByTestId('fc-invite-logins').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '李律师（li）' }).click();
  await page.getByTestId('fc-invite').locator('h3').click();
  await page.getByTestId('fc-invite-go').click();
  await page.getByTestId('fc-note').filter({ hasText: '已邀请' }).waitFor({ timeout: 60000 });
  assert.equal((await page.getByTestId('fc-note').textContent()).trim(), '已邀请 1 位同事，协同文件在「所内协同/王五诉赵六」');
  await page.locator('[data-member="li"]').waitFor({ timeout: 30000 });
  assert.ok(existsSync(join(caseFolder, '所内协同', '王五诉赵六')));
  const binding = await invoke('firm_collab_case_binding', { caseId });
  assert.equal(binding.projectName, '王五诉赵六');
  assert.deepEqual(problems, []);
});

await finish();
