// 债权人总表 against the real program on a fresh home, with the Feishu tool's
// stand-in as the program's tool and a joined Base on it: reached from the
// Base's project, the rows show with amounts and people; 初审指派给我
// replaces the column's people, 只看我的 keeps that row; an edit saves the
// changed cell and a refused amount keeps the form; an Excel workbook is
// previewed (new, existing and skipped rows, ignored columns) and imported;
// the export is written where the program's own save dialog answers on a
// virtual display (xdotool types the path; a cancel writes nothing); the
// table opens in Feishu at its table link; a Base without the table asks
// the project lead to create it.
//
//   node bankruptcy_creditors_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
const seedProjectBase = process.env.QM_SEED_BANKRUPTCY_PROJECT_BASE;
if (!tool || !state || !seedProjectBase) {
  console.error('QM_FAKE_LARK_CLI, QM_SEED_BANKRUPTCY_PROJECT_BASE and FAKE_LARK_CLI_STATE must be set');
  process.exit(2);
}
const work = process.env.QM_WORK;
mkdirSync(join(work, 'exports'), { recursive: true });
if (!process.env.DISPLAY) {
  console.error('bankruptcy_creditors_pages_test: needs a display (QM_PAGE_TEST_XVFB)');
  process.exit(2);
}

// The program's save dialog: its name field takes the whole path; none
// cancels it.
async function answerSaveDialog(path) {
  const id = await until('the save dialog', () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^导出债权人总表$']).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  }, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  if (path === null) {
    execFileSync('xdotool', ['key', '--clearmodifiers', 'Escape']);
    return;
  }
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  execFileSync('xdotool', ['key', 'Return']);
}
rmSync(state, { recursive: true, force: true });
mkdirSync(join(state, 'bases'), { recursive: true });

const settingsPath = join(info.dataRoot, 'settings.json');
const settings = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8') || '{}') : {};
settings.feishu_lark_cli_path = tool;
writeFileSync(settingsPath, JSON.stringify(settings));
writeFileSync(join(state, 'account.json'), JSON.stringify({
  brand: 'feishu', appId: 'cli_a1b2c3', appSecret: '****', openId: 'ou_alice', userName: '张三',
  tenantKey: 'tk_1', tenantName: '某某律师事务所',
}));
writeFileSync(join(state, 'contacts.json'), JSON.stringify([
  { open_id: 'ou_alice', name: '张三' }, { open_id: 'ou_bob', name: '李四' }, { open_id: 'ou_carol', name: '王五' },
]));

const COLUMNS = ['序号', '债权人名称', '类别', '是否有生效裁判文书', '债务清册金额', '联系人', '身份证号', '联系电话',
  '电子邮箱', '送达地址', '申报债权性质', '申报债权总额', '申报本金', '申报利息', '申报损害赔偿（违约金）',
  '申报迟延履行金', '申报其他费用', '审核确认债权性质', '审核确认债权总额', '审核确认本金', '审核确认利息',
  '审核确认损害赔偿（违约金）', '审核确认迟延履行金（劣后债权）', '审核确认其他费用', '债权审核备注', '初审人',
  '复核人', '审核状态', '卷宗台 ID'];
const AMOUNTS = new Set(['申报债权总额', '申报本金', '申报利息', '申报损害赔偿（违约金）', '申报迟延履行金', '申报其他费用',
  '审核确认债权总额', '审核确认本金', '审核确认利息', '审核确认损害赔偿（违约金）', '审核确认迟延履行金（劣后债权）', '审核确认其他费用']);
const SELECTS = new Set(['是否有生效裁判文书', '申报债权性质', '审核确认债权性质', '审核状态']);
const typeOf = (c) => (AMOUNTS.has(c) ? 'number' : SELECTS.has(c) ? 'select' : c === '初审人' || c === '复核人' ? 'user' : 'text');

// A Base of the six default tables with one project, and (when asked) its
// creditors table with two creditors.
function base(withCreditors) {
  const tables = [['tblP', '项目表'], ['tblT', '任务表'], ['tblA', '档案表'], ['tblR', '归档申请'], ['tblD', '文件起草'], ['tblS', '发文记录']];
  const fields = {
    tblP: [{ field_id: 'fP1', name: '项目名称', type: 'text', is_primary: true }, { field_id: 'fP2', name: '项目负责人', type: 'user' }],
    tblT: [{ field_id: 'fT1', name: '任务名称', type: 'text' }, { field_id: 'fT2', name: '所属项目', type: 'link', link_table: 'tblP' }],
  };
  const records = { tblP: [{ record_id: 'recP1', 项目名称: '甲公司破产清算', 项目负责人: [{ id: 'ou_alice', name: '张三' }] }], tblT: [] };
  for (const [id] of tables.slice(2)) {
    fields[id] = [{ field_id: 'f1', name: '文件名', type: 'text' }];
    records[id] = [];
  }
  if (withCreditors) {
    tables.push(['tblC', '债权人总表']);
    fields.tblC = COLUMNS.map((name, i) => ({ field_id: `fc${i + 1}`, name, type: typeOf(name) }));
    records.tblC = [
      { record_id: 'recC1', 序号: '1', 债权人名称: '甲银行', 申报债权总额: 1234.5, 初审人: [{ id: 'ou_bob', name: '李四' }, { id: 'ou_carol', name: '王五' }], 审核状态: ['待初审'], '卷宗台 ID': 'bd1' },
      { record_id: 'recC2', 序号: '2', 债权人名称: '乙公司', 申报债权总额: 800, '卷宗台 ID': 'bd2' },
    ];
  }
  return { tables: tables.map(([table_id, name]) => ({ table_id, name })), fields, records };
}
const token = 'bascnCredPage01';
const bare = 'bascnCredPage02';
const own = 'bascnCredPage03';
const link = (t) => `https://acme.feishu.cn/base/${t}`;
writeFileSync(join(state, 'bases', `${token}.json`), JSON.stringify(base(true)));
writeFileSync(join(state, 'bases', `${bare}.json`), JSON.stringify(base(false)));
writeFileSync(join(state, 'bases', `${own}.json`), JSON.stringify(base(false)));
const stored = () => JSON.parse(readFileSync(join(state, 'bases', `${token}.json`), 'utf8')).records.tblC;

// The default https handler: a desktop entry that writes down the link it got.
const record = join(work, 'opened');
writeFileSync(record, '');
const apps = join(process.env.XDG_DATA_HOME || join(process.env.HOME, '.local', 'share'), 'applications');
const config = process.env.XDG_CONFIG_HOME || join(process.env.HOME, '.config');
mkdirSync(apps, { recursive: true });
mkdirSync(config, { recursive: true });
const opener = join(work, 'opener.sh');
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${record}'\n`);
chmodSync(opener, 0o755);
writeFileSync(join(apps, 'qm-test-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${opener} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n');

// A workbook of one sheet "总表", strings inline, stored without compression.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function zip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of files) {
    const nameBuf = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28); central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(files.length, 8); end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}
function workbook(rows) {
  const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const col = (i) => String.fromCharCode(65 + i);
  const sheet = rows.map((cells, r) => `<row r="${r + 1}">${cells.map((v, i) => (typeof v === 'number'
    ? `<c r="${col(i)}${r + 1}"><v>${v}</v></c>`
    : `<c r="${col(i)}${r + 1}" t="inlineStr"><is><t>${esc(v)}</t></is></c>`)).join('')}</row>`).join('');
  const ns = 'http://schemas.openxmlformats.org';
  return zip([
    ['[Content_Types].xml', `<?xml version="1.0"?><Types xmlns="${ns}/package/2006/content-types"/>`],
    ['_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="${ns}/package/2006/relationships"><Relationship Id="rId1" Type="${ns}/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>`],
    ['xl/workbook.xml', `<?xml version="1.0"?><workbook xmlns="${ns}/spreadsheetml/2006/main" xmlns:r="${ns}/officeDocument/2006/relationships"><sheets><sheet name="总表" sheetId="1" r:id="rId1"/></sheets></workbook>`],
    ['xl/_rels/workbook.xml.rels', `<?xml version="1.0"?><Relationships xmlns="${ns}/package/2006/relationships"><Relationship Id="rId1" Type="${ns}/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`],
    ['xl/worksheets/sheet1.xml', `<?xml version="1.0"?><worksheet xmlns="${ns}/spreadsheetml/2006/main"><sheetData>${sheet}</sheetData></worksheet>`],
  ]);
}

// Both Bases joined the way the sources page joins them.
for (const t of [token, bare]) {
  const preview = await invoke('bankruptcy_join_source_preview', { url: link(t) });
  await invoke('bankruptcy_join_source_confirm', { preview });
}

const idle = (page) => page.locator('[data-testid="creditors-page"][data-state="idle"]').waitFor({ timeout: 60000 });
async function creditorsOf(page, t) {
  await openRoute(page, info, `/bankruptcy/sources/${t}`);
  await page.locator('[data-testid="bankruptcy-source"][data-state="done"]').waitFor({ timeout: 60000 });
  await page.getByTestId('open-creditors').first().click();
  await page.getByTestId('creditors-page').waitFor({ timeout: 30000 });
  await until('the table read', async () => (await page.getByTestId('creditors-status').count()) > 0
    || (await page.getByTestId('creditor-row').count()) > 0, 60000);
  await idle(page);
}
const row = (page, id) => page.locator(`[data-testid="creditor-row"][data-id="${id}"]`);
const cell = (page, id, column) => row(page, id).locator(`[data-column="${column}"]`).innerText();

const { check, finish } = await startBrowser();

await check('the rows of the table, reached from the Base\'s project', async (page, problems) => {
  await creditorsOf(page, token);
  assert.equal(await page.getByTestId('creditor-row').count(), 2);
  assert.equal(await cell(page, 'recC1', '申报债权总额'), '1,234.50');
  assert.equal(await cell(page, 'recC1', '初审人'), '李四、王五');
  assert.equal(await cell(page, 'recC1', '审核状态'), '待初审');
  assert.equal(await page.getByTestId('creditors-count').innerText(), '共 2 行');
  assert.deepEqual(problems, []);
});

await check('初审指派给我 replaces the people; 只看我的 keeps that row', async (page, problems) => {
  await creditorsOf(page, token);
  await row(page, 'recC1').getByTestId('creditor-assign-initial').click();
  await page.getByTestId('creditors-note').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('creditors-note').innerText(), '已把初审人指派给我。');
  assert.equal(await cell(page, 'recC1', '初审人'), '张三');
  assert.equal(await row(page, 'recC1').getAttribute('data-mine'), 'true');
  assert.deepEqual(stored()[0]['初审人'], [{ id: 'ou_alice', name: '张三' }]);
  await page.getByTestId('creditors-only-mine').click();
  assert.equal(await page.getByTestId('creditor-row').count(), 1);
  assert.equal(await row(page, 'recC1').count(), 1);
  assert.deepEqual(problems, []);
});

await check('an edit saves the changed cell; a refused amount keeps the form', async (page, problems) => {
  await creditorsOf(page, token);
  await row(page, 'recC2').getByTestId('creditor-edit').click();
  await field(page, 'creditor-field-申报债权总额').fill('12abc');
  await page.getByTestId('creditor-save').click();
  await page.getByTestId('creditors-error').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('creditors-error').innerText(), '金额格式无效，请核对金额格。');
  assert.equal(await field(page, 'creditor-field-申报债权总额').inputValue(), '12abc');
  await field(page, 'creditor-field-申报债权总额').fill('¥1,000.50元');
  await field(page, 'creditor-field-债权人名称').fill('乙公司（更正）');
  await page.getByTestId('creditor-save').click();
  await page.getByTestId('creditors-note').waitFor({ timeout: 60000 });
  assert.equal(await cell(page, 'recC2', '债权人名称'), '乙公司（更正）');
  assert.equal(await cell(page, 'recC2', '申报债权总额'), '1,000.50');
  assert.equal(stored()[1]['申报债权总额'], 1000.5);
  assert.deepEqual(problems, []);
});

await check('an Excel workbook is previewed and imported', async (page, problems) => {
  await creditorsOf(page, token);
  const file = workbook([
    ['序号', '债权人名称', '申报债权总额', '备注'],
    ['1', '甲银行', 1234.5, '已在表中'],
    ['3', '丙公司', 300, ''],
    ['4', '丁公司', '#N/A', ''],
    ['合计', '', 1534.5, ''],
  ]);
  await page.getByTestId('creditors-import-file').setInputFiles({ name: '债权申报.xlsx', mimeType: 'application/octet-stream', buffer: file });
  await page.getByTestId('creditors-preview').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('creditors-preview-summary').innerText(), '将新增 2 行（表中已有 2 行）；跳过 2 行。');
  assert.equal(await page.getByTestId('creditors-preview-ignored').innerText(), '不导入的列：备注');
  assert.equal(await page.getByTestId('creditors-preview-blank').innerText(), '留空的格：第 4 行「申报债权总额」');
  await page.getByTestId('creditors-import-confirm').click();
  await until('the import', async () => (await page.getByTestId('creditors-note').count()) > 0, 60000);
  assert.equal(await page.getByTestId('creditors-note').innerText(), '已写入 2 行。');
  assert.equal(await page.getByTestId('creditor-row').count(), 4);
  assert.equal(stored().length, 4);
  assert.deepEqual(problems, []);
});

await check('the export is written where the save dialog answers; a cancel writes nothing; the table opens in Feishu', async (page, problems) => {
  await creditorsOf(page, token);
  // Cancelled: no file, no note, no error.
  await page.getByTestId('creditors-export').click();
  await answerSaveDialog(null);
  await until('the dialog closed', async () => (await page.getByTestId('creditors-page').getAttribute('data-state')) === 'idle', 60000);
  assert.equal(await page.getByTestId('creditors-note').count(), 0);
  assert.equal(await page.getByTestId('creditors-error').count(), 0);

  // An ASCII name: xdotool types other characters through a remapped key,
  // which a loaded display can drop.
  const saved = join(work, 'exports', 'creditors.xlsx');
  await page.getByTestId('creditors-export').click();
  await answerSaveDialog(saved);
  await until('the export written', async () => (await page.getByTestId('creditors-note').count()) > 0, 60000);
  assert.equal(await page.getByTestId('creditors-note').innerText(), `已导出到 ${saved}`);
  const bytes = readFileSync(saved);
  assert.equal(bytes.subarray(0, 2).toString(), 'PK');
  // The page cannot write there again on its own: the grant was used up.
  await assert.rejects(invoke('plugin:fs|write_file', { path: saved, data: [1, 2, 3] }), /不是在保存对话框里选定的位置/);
  // Imported again, every row is one the table has.
  const again = await invoke('bankruptcy_creditors_import_preview', {
    input: { baseToken: token, projectId: 'recP1', expectedAccountFingerprint: await invoke('bankruptcy_check_identity'), bytes: [...bytes] },
  });
  assert.equal(again.rows.length, 0);
  assert.equal(again.existingCount, 4);

  await page.getByTestId('creditors-open').click();
  await page.getByTestId('creditors-note').waitFor({ timeout: 30000 });
  const opened = await until('the handler ran', async () => readFileSync(record, 'utf8').split('\n').filter(Boolean), 30000);
  assert.deepEqual(opened, [`${link(token)}?table=tblC`]);
  assert.deepEqual(problems, []);
});

await check('a Base without the table asks the project lead to create it', async (page, problems) => {
  await creditorsOf(page, bare);
  assert.equal(await page.getByTestId('creditors-status').innerText(), '请项目负责人先建表。');
  assert.equal(await page.getByTestId('creditors-create-table').count(), 0);
  assert.equal(await page.getByTestId('creditors-add').count(), 0);
  assert.deepEqual(problems, []);
});

await check('a local project\'s own Base: 建表 makes the table with every column', async (page, problems) => {
  const snapshot = await invoke('bankruptcy_create_local_project', { input: { name: '丙公司破产清算', projectType: null, phase: null, note: null } });
  const project = snapshot.projects.find((p) => p.name === '丙公司破产清算');
  execFileSync(seedProjectBase, [info.dataRoot, project.id, await invoke('bankruptcy_check_identity'), link(own)]);
  await openRoute(page, info, '/bankruptcy');
  await page.getByTestId('project-creditors').first().click();
  await page.getByTestId('creditors-create-table').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('creditors-status').innerText(), '还没有债权人总表，可以由本机项目负责人建表。\n建表');
  await page.getByTestId('creditors-create-table').click();
  await page.getByTestId('creditors-note').waitFor({ timeout: 60000 });
  await idle(page);
  assert.equal(await page.getByTestId('creditors-note').innerText(), '债权人总表已建好。');
  assert.equal(await page.getByTestId('creditors-empty').innerText(), '还没有债权人。');
  const made = JSON.parse(readFileSync(join(state, 'bases', `${own}.json`), 'utf8'));
  const table = made.tables.find((t) => t.name === '债权人总表');
  assert.deepEqual(made.fields[table.table_id].map((f) => f.name), COLUMNS);
  assert.deepEqual(problems, []);
});

await finish();
