// 独立 Pi's working folder against the real program on a virtual display:
// the program's own folder chooser answers (xdotool types the path), a new
// folder made inside the chosen one is first refused for the risk statement,
// which opens; cancelled it stays unconfirmed, confirmed the folder is made,
// and a session opens in it.
//
//   node independent_folder_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
// A plain name: xdotool types it into the chooser.
const chosen = join(work, 'loan-case');
mkdirSync(chosen, { recursive: true });

const chooserWindow = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^选择独立 Pi 的工作目录$']).toString().trim().split('\n')[0];
  } catch {
    return '';
  }
};

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// The chooser takes keys once it is drawn and focused.
async function focusChooser() {
  const id = await until('the folder chooser', chooserWindow, 30000);
  await pause(800);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  await pause(300);
  return id;
}

async function answerFolderChooser(path) {
  await focusChooser();
  // Away from 最近使用 first: it takes no typed folder.
  execFileSync('xdotool', ['key', '--clearmodifiers', 'alt+Home']);
  await pause(500);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  await pause(300);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  await pause(800);
  execFileSync('xdotool', ['key', 'Return']);
  await until('the chooser closed', () => !chooserWindow(), 15000);
}

const { check, finish } = await startBrowser();

await check('独立 Pi: the folder chooser, a new folder behind the risk statement, a session in it', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('independent-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('new-free').click();
  await page.getByTestId('new-folder-pick').click();
  await answerFolderChooser(chosen);
  await until('the chosen folder', async () => (await field(page, 'new-folder').inputValue()) === chosen, 15000);

  // Making a folder needs the confirmation: the statement opens, and
  // confirming needs its box ticked.
  await field(page, 'new-dir-name').fill(' 一审材料 ');
  await page.getByTestId('new-dir-create').click();
  await page.getByTestId('risk-statement').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('risk-reason').textContent(), /请先确认风险：独立 Pi 可以改你电脑里几乎所有材料/);
  assert.match(await page.getByTestId('risk-statement').textContent(), /风险声明版本 2026-10-25/);
  assert.equal(await page.getByTestId('risk-ack').isDisabled(), true);
  await page.getByTestId('risk-cancel').click();
  await page.getByTestId('risk-statement').waitFor({ state: 'hidden', timeout: 15000 });
  assert.equal(existsSync(join(chosen, '一审材料')), false);
  await assert.rejects(invoke('independent_pi_create_dir', { input: { parentPath: chosen, name: 'x' } }), /请先确认风险/);

  await page.getByTestId('new-dir-create').click();
  await page.getByTestId('risk-statement').waitFor({ timeout: 15000 });
  await page.getByTestId('risk-read').click();
  await page.getByTestId('risk-ack').click();
  const made = join(chosen, '一审材料');
  await until('the new folder', async () => (await field(page, 'new-folder').inputValue()) === made, 15000);
  assert.ok(statSync(made).isDirectory());
  assert.equal(await field(page, 'new-dir-name').inputValue(), '');

  // The same name again under the chosen folder answers the existing
  // folder; a session opens there.
  await field(page, 'new-folder').fill(chosen);
  await field(page, 'new-dir-name').fill('一审材料');
  await page.getByTestId('new-dir-create').click();
  await until('the same folder', async () => (await field(page, 'new-dir-name').inputValue()) === '', 15000);
  assert.equal(await field(page, 'new-folder').inputValue(), made);
  await field(page, 'new-title').fill('借款案一审');
  await page.getByTestId('create-submit').click();
  await until('the session', async () => ((await page.getByTestId('chat-title').textContent().catch(() => '')) ?? '').trim() === '借款案一审', 15000);
  assert.equal((await page.getByTestId('chat-cwd').textContent()).trim(), made);
  assert.deepEqual(problems.filter((p) => !/请先确认风险/.test(p)), []);
});

await check('独立 Pi: a cancelled chooser keeps the typed folder', async (page, problems) => {
  await openRoute(page, info, '/independent');
  await page.getByTestId('new-free').click();
  await field(page, 'new-folder').fill(chosen);
  await page.getByTestId('new-folder-pick').click();
  await focusChooser();
  execFileSync('xdotool', ['key', 'Escape']);
  await until('the chooser closed', () => !chooserWindow(), 15000);
  await until('the picker idle', async () => !(await page.getByTestId('new-folder-pick').getAttribute('class')).includes('is-loading'), 15000);
  assert.equal(await field(page, 'new-folder').inputValue(), chosen);
  assert.equal(await page.getByTestId('create-error').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
