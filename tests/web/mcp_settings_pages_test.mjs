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
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const { check, finish } = await startBrowser();

// One `--mcp` process on the program's data home (HOME and XDG_DATA_HOME
// are the program's own in this environment), driven by the MCP client
// library over its stdio transport, as an outside agent would.
async function startMcp(program) {
  const transport = new StdioClientTransport({ command: program, args: ['--mcp'], env: process.env, stderr: 'inherit' });
  const client = new Client({ name: 'quillmark-page-test', version: '1.0.0' });
  await client.connect(transport);
  // The transport forgets its child once asked to close; keep it for the
  // exit code.
  const child = transport._process;
  const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return {
    client,
    async call(name, args = {}) {
      const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, 'text');
      return { text: result.content[0].text, isError: result.isError };
    },
    async close() {
      await client.close();
      return ended;
    },
  };
}

const catalog = [
  'list_cases', 'get_case_brief', 'list_case_docs', 'read_case_doc', 'find_in_case_doc', 'list_case_workspace_docs',
  'read_case_workspace_doc', 'get_import_status', 'export_case_copy', 'attach_case_file', 'import_case', 'analyze_case',
  'retry_analysis', 'update_case_workspace_doc',
];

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

  const mcp = await startMcp(path);
  assert.equal(mcp.client.getServerVersion().name, 'quillmark');
  assert.match(mcp.client.getInstructions(), /^卷宗台的案件数据接口。/);
  const { tools } = await mcp.client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), catalog);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
    const readOnly = catalog.indexOf(tool.name) < 8;
    assert.deepEqual(Object.keys(tool.annotations).sort(),
      readOnly ? ['readOnlyHint', 'title'] : ['destructiveHint', 'idempotentHint', 'readOnlyHint', 'title'], tool.name);
    assert.equal(tool.annotations.readOnlyHint, readOnly, tool.name);
    if (!readOnly) {
      assert.equal(tool.annotations.destructiveHint, tool.name === 'update_case_workspace_doc', tool.name);
      assert.equal(tool.annotations.idempotentHint, false, tool.name);
    }
  }
  const read = tools.find((tool) => tool.name === 'read_case_doc');
  assert.deepEqual(read.inputSchema.required, ['case_id', 'doc_id']);
  assert.equal(read.inputSchema.properties.length.maximum, 30000);
  assert.equal(tools[0].inputSchema.required, undefined);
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
