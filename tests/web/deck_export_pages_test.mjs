// The document editor's lecture decks against the real program on a
// virtual display (QM_PAGE_TEST_XVFB) and its own session bus with the
// desktop stand-ins: a document filed by the fixture program
// (QM_SEED_WORKBENCH_ITEM) exported through 导出 as "d1 讲演" and played in
// Chromium; then "AI 讲演" without any model: the mechanical deck written
// where the save dialog answered, its mode, reason and page count shown, and
// 打开讲演 handing the file to the default application.
//
//   node deck_export_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, invoker, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
const standinsProgram = process.env.QM_DESKTOP_STANDINS;
if (!seedProgram || !process.env.DISPLAY || !standinsProgram || !process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.error('deck_export_pages_test: needs QM_SEED_WORKBENCH_ITEM, QM_DESKTOP_STANDINS, a display and a session bus');
  process.exit(2);
}
const work = process.env.QM_WORK;
const out = join(work, 'decks');
mkdirSync(out, { recursive: true });

// A default application for web pages that writes down what it was given.
const record = join(work, 'desktop-record');
writeFileSync(record, '');
const home = process.env.HOME;
const apps = join(process.env.XDG_DATA_HOME || join(home, '.local', 'share'), 'applications');
const config = process.env.XDG_CONFIG_HOME || join(home, '.config');
mkdirSync(apps, { recursive: true });
mkdirSync(config, { recursive: true });
const opener = join(work, 'opener.sh');
writeFileSync(opener, `#!/bin/sh\nprintf 'open %s\\n' "$1" >>'${record}'\n`);
chmodSync(opener, 0o755);
writeFileSync(join(apps, 'qm-test-opener.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${opener} %f\nMimeType=text/html;\nNoDisplay=true\n`);
writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\ntext/html=qm-test-opener.desktop\n');
const standins = spawn(standinsProgram, [record], { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve, reject) => {
  standins.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
  standins.on('exit', (code) => reject(new Error(`desktop stand-ins ended with ${code}`)));
});
const recorded = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n') : []);

// The program's save dialog: its name field takes the whole path.
async function answerSaveDialog(title, path) {
  const id = await until('the save dialog', () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  }, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  execFileSync('xdotool', ['key', 'Return']);
}

const body = '# 货款纠纷汇报\n\n买方拖欠货款。\n\n# 事实\n\n买方尚未支付货款。\n\n# 争点\n\n- 付款期限\n- 违约金\n\n'
  + '# 证据\n\n| 证据 | 证明目的 |\n|---|---|\n| 合同 | 买卖关系 |\n\n# 结论\n\n建议起诉。\n';
const slideCount = (html) => (html.match(/<section class="slide/g) || []).length;

const { check, finish } = await startBrowser();

await check('导出 → 网页 → d1 讲演: the deck written where the save dialog answered, and it plays', async (page, problems) => {
  const created = await invoke('create_ai_workspace_v5', { title: '货款纠纷', kind: 'writing' });
  execFileSync(seedProgram, [info.dataRoot, created.workspaceId, 'document', '货款纠纷汇报', body]);
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '货款纠纷汇报' }).click();
  await page.getByTestId('document-export').click();
  const dialog = page.getByTestId('export-dialog');
  await dialog.waitFor({ timeout: 15000 });
  await dialog.getByTestId('export-format-html').click();
  await dialog.getByTestId('export-template').click();
  await page.locator('.el-select-dropdown__item[data-testid="export-template-design:d1"]').click();
  await dialog.getByTestId('export-run').click();
  const path = join(out, 'd1.html');
  await answerSaveDialog('导出文稿', path);
  const done = dialog.getByTestId('export-done');
  await until('the deck written', async () => (await done.count()) && (await done.textContent()).includes('d1.html'), 60000);
  const html = readFileSync(path, 'utf8');
  // Cover, agenda (four sections), then one slide per section.
  assert.equal(slideCount(html), 6);

  const view = await page.context().newPage();
  const viewProblems = [];
  view.on('pageerror', (err) => viewProblems.push(err.message));
  await view.goto(`file://${path}`);
  await view.keyboard.press('ArrowRight');
  assert.equal(await view.locator('#stage .slide.on h1').textContent(), '议程');
  await view.keyboard.press('End');
  assert.equal(await view.locator('#stage .slide.on h1').textContent(), '结论');
  assert.deepEqual(viewProblems, []);
  await view.close();
  assert.deepEqual(problems, []);
});

await check('AI 讲演 without a model: the mechanical deck, its reason and page count shown, and opened', async (page, problems) => {
  const created = await invoke('create_ai_workspace_v5', { title: '货款纠纷二', kind: 'writing' });
  execFileSync(seedProgram, [info.dataRoot, created.workspaceId, 'document', '货款纠纷汇报', body]);
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '货款纠纷汇报' }).click();
  await page.getByTestId('document-deck').click();
  const dialog = page.getByTestId('deck-dialog');
  await dialog.waitFor({ timeout: 15000 });
  await dialog.getByTestId('deck-run').click();
  const path = join(out, 'ai.html');
  await answerSaveDialog('导出 AI 讲演', path);
  await dialog.getByTestId('deck-result').waitFor({ timeout: 60000 });
  assert.equal((await dialog.getByTestId('deck-mode').textContent()).trim(), '按文稿结构机械切页');
  assert.equal((await dialog.getByTestId('deck-fallback').locator('.el-alert__title').textContent()).trim(),
    '没有可用的 AI 模型，已按机械切页导出');
  assert.equal((await dialog.getByTestId('deck-pages').textContent()).trim(), '共 6 页');
  assert.equal((await dialog.getByTestId('deck-path').textContent()).trim(), `已导出到 ${path}`);
  assert.equal(slideCount(readFileSync(path, 'utf8')), 6);

  await dialog.getByTestId('deck-open').click();
  await until('the default application got the deck', async () => recorded().includes(`open ${path}`), 15000);
  assert.equal(await dialog.getByTestId('deck-open-error').count(), 0);

  assert.deepEqual(problems, []);
});

await finish();
standins.kill('SIGTERM');
