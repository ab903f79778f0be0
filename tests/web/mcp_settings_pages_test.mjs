// 设置 → 数据 → 外部 Agent (MCP) against the real program: the two switches
// are kept in the settings, and an MCP server started beside the program on
// the same data home follows the read switch at its next call, without a
// restart; how to connect shows the server name, the program's path and the
// registration command, which the copy button puts on the clipboard; the
// writes reach the program over its local channel: a folder imported as a
// case, a file attached to it, its analysis asked for.
//
//   node mcp_settings_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const { check, finish } = await startBrowser();

// One `--mcp` process on the program's data home (HOME and XDG_DATA_HOME
// are the program's own in this environment).
function startMcp(program) {
  const child = spawn(program, ['--mcp'], { stdio: ['pipe', 'pipe', 'pipe'], env: process.env });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  let id = 0;
  return {
    async call(name, args = {}) {
      id += 1;
      const answer = new Promise((resolve) => waiting.push(resolve));
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } })}\n`);
      const response = JSON.parse(await answer);
      return { text: response.result.content[0].text, isError: response.result.isError };
    },
    async close() {
      const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
      child.stdin.end();
      return ended;
    },
  };
}

await check('数据: the switches are kept, and a running MCP server follows the read switch at its next call', async (page, problems) => {
  await openRoute(page, info, '/settings/data');
  const panel = page.getByTestId('mcp-panel');
  await panel.waitFor({ timeout: 30000 });
  const name = page.getByTestId('mcp-server-name');
  await name.waitFor({ timeout: 15000 });
  assert.equal((await name.textContent()).trim(), 'quillmark');
  const path = (await page.getByTestId('mcp-executable-path').textContent()).trim();
  assert.ok(path.startsWith('/') && path.endsWith('quillmark'), path);
  const command = await page.locator('[data-testid="mcp-command"] input, input[data-testid="mcp-command"]').first().inputValue();
  assert.equal(command, `claude mcp add quillmark -- "${path}" --mcp`);

  const mcp = startMcp(path);
  const off = await mcp.call('list_cases');
  assert.equal(off.isError, true);
  assert.match(off.text, /^外部 Agent 读取案件数据的开关还没打开。/);

  await page.getByTestId('mcp-read-switch').click();
  await until('the read switch kept', async () => (await invoke('get_settings')).mcp_case_data_enabled === true, 30000);
  const on = await mcp.call('list_cases');
  assert.equal(on.isError, false, on.text);
  const list = JSON.parse(on.text);
  assert.equal(list.total, 0);
  assert.equal(list.includes_ended, false);

  // Writing asks the write switch after the read switch.
  const write = await mcp.call('analyze_case', { case_id: 'c' });
  assert.equal(write.text, '“允许外部 Agent 通过 MCP 写入案件”未开启，请到卷宗台 设置 → 数据 里打开');
  await page.getByTestId('mcp-write-switch').click();
  await until('the write switch kept', async () => (await invoke('get_settings')).mcp_case_data_write_enabled === true, 30000);
  // The writes reach the running program over its local channel, which
  // answers for itself.
  const forwarded = await mcp.call('analyze_case', { case_id: 'c' });
  assert.equal(forwarded.isError, true);
  assert.equal(forwarded.text, '找不到案件“c”：它不存在或已归档。请先用 list_cases 取 case_id（原因码：case_not_found）');
  const relative = await mcp.call('import_case', { source_path: 'cases/x', classification: 'criminal' });
  assert.equal(relative.text, 'source_path 必须是本机文件夹的绝对路径（原因码：source_path_not_absolute）');
  const folder = join(process.env.QM_WORK, '张三诉李四');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告张三诉被告李四借款合同纠纷一案，请求判令被告归还借款十万元及利息。');
  const note = '借条：今借到张三人民币十万元整，三个月内归还。借款人李四。';
  writeFileSync(join(process.env.QM_WORK, '借条.txt'), note);
  const imported = await mcp.call('import_case', { source_path: folder, classification: 'civil_commercial', our_side: '原告' });
  assert.equal(imported.isError, false, imported.text);
  const made = JSON.parse(imported.text);
  assert.equal(made.existing, false);
  assert.equal(made.classification, 'civil_commercial');
  const attached = await mcp.call('attach_case_file', { case_id: made.case_id, source_path: join(process.env.QM_WORK, '借条.txt') });
  assert.equal(attached.isError, false, attached.text);
  const file = JSON.parse(attached.text);
  assert.equal(file.relative_path, '产出/借条.txt');
  assert.equal(file.registered, true);
  assert.equal(readFileSync(join(folder, '产出', '借条.txt'), 'utf8'), note);
  const again = await mcp.call('import_case', { source_path: folder, classification: 'civil_commercial' });
  assert.match(again.text, /（原因码：root_already_registered）$/);
  assert.equal(JSON.parse((await mcp.call('list_cases')).text).total, 1);
  const token = join(info.dataRoot, 'v5', 'run', 'mcp-bridge.token');
  assert.match(readFileSync(token, 'utf8'), /^[0-9a-f]{64}$/);
  assert.equal(statSync(token).mode & 0o777, 0o600);

  await page.getByTestId('mcp-read-switch').click();
  await until('the read switch off', async () => (await invoke('get_settings')).mcp_case_data_enabled === false, 30000);
  await page.getByTestId('mcp-write-needs-read').waitFor({ timeout: 15000 });
  assert.match((await mcp.call('list_cases')).text, /^外部 Agent 读取案件数据的开关还没打开。/);
  assert.equal(await mcp.close(), 0);

  // After a reload the page shows what the settings hold.
  await openRoute(page, info, '/settings/data');
  await page.getByTestId('mcp-server-name').waitFor({ timeout: 15000 });
  assert.doesNotMatch(await page.getByTestId('mcp-read-switch').getAttribute('class'), /is-checked/);
  assert.match(await page.getByTestId('mcp-write-switch').getAttribute('class'), /is-checked/);
  assert.deepEqual(problems, []);
});

await check('数据: the copy button puts the registration command on the clipboard', async (page, problems) => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(info.url).origin });
  await openRoute(page, info, '/settings/data');
  await page.getByTestId('mcp-copy-command').waitFor({ timeout: 30000 });
  const command = await page.locator('[data-testid="mcp-command"] input, input[data-testid="mcp-command"]').first().inputValue();
  await page.getByTestId('mcp-copy-command').click();
  await page.getByTestId('mcp-copy-note').waitFor({ timeout: 15000 });
  assert.equal((await page.getByTestId('mcp-copy-note').textContent()).trim(), '已复制。');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
  assert.deepEqual(problems, []);
});

await finish();
