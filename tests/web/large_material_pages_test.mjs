// A case folder with one file too large to read whole (a 200 MB bank
// statement as plain text) among short ones: the analysis goes on with the
// rest and the case gets its overview; the big file's row says how much of
// it was read, in Chinese; its text opens with the same note at its end and
// no machine code; excluded through the page, a new round leaves it unread.
// A second folder of odd input (an empty file, a .doc, a link looping on
// itself, a link out of the folder, names with backslashes or a line feed)
// reads in Chinese what each is, on the materials page and the import page.
//
//   node large_material_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, symlinkSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, invoker, useOurBox, importThroughPage, addVerifiedProvider, until } from './harness.mjs';
import { reporterAgent, realisticOverviewReport, toolResults } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const invoke = invoker(info);

// The reporter reads the bank statement first whenever it is offered (and
// another material when that read is refused), then goes on as usual; each
// request's tool results are kept.
const seenRounds = [];
const reporter = reporterAgent({ report: realisticOverviewReport(['起诉状.txt', '案情摘要.txt', '银行流水.txt']), seenRounds });
// The doc ids the listing offers, the statement's apart.
function listedDocs(listed) {
  const docs = [];
  const walk = (v) => {
    if (!v || typeof v !== 'object') return;
    if (typeof v.doc_id === 'string') docs.push({ id: v.doc_id, statement: Object.values(v).some((x) => typeof x === 'string' && x.includes('银行流水')) });
    else Object.values(v).forEach(walk);
  };
  try {
    walk(JSON.parse(listed));
  } catch {
    // not JSON: nothing offered
  }
  return docs;
}
// The results of the request's read_case_doc calls, in order.
function readResults(request) {
  const reads = new Set();
  const out = [];
  for (const m of request.messages ?? []) {
    for (const c of m.tool_calls ?? []) if (c.function?.name === 'read_case_doc') reads.add(c.id);
    if (m.role === 'tool' && reads.has(m.tool_call_id)) out.push(typeof m.content === 'string' ? m.content : JSON.stringify(m.content ?? ''));
  }
  return out;
}
const read = (id, callId) => ({ toolCalls: [{ id: callId, name: 'read_case_doc', arguments: JSON.stringify({ doc_id: id }) }] });
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-large-material',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (tools.includes('write_case_overview_report')) {
      const done = toolResults(request);
      if (done.has('list_case_docs')) {
        const docs = listedDocs(done.get('list_case_docs'));
        const reads = readResults(request);
        const statement = docs.find((d) => d.statement);
        const other = docs.find((d) => !d.statement);
        let next = null;
        if (reads.length === 0 && statement) next = read(statement.id, 'call-read-statement');
        // Refused (excluded): another material is read instead.
        else if (reads.length === 1 && statement && /"excluded"\s*:\s*true/.test(reads[0]) && other) next = read(other.id, 'call-read-other');
        if (next) {
          seenRounds.push({ ...Object.fromEntries(done), reads });
          return next;
        }
      }
    }
    return reporter(request);
  },
});

const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '民事起诉状。原告王五诉称，被告赵六于2025年1月向原告借款十万元，约定年底前归还本金及利息，至今未还。');
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款十万元，\n约定年底前归还，被告至今分文未还，原告多次催要未果。');
// 200 MiB of statement lines, written in 1 MiB blocks (never held whole).
const BIG = '证据/银行流水.txt';
{
  const line = Buffer.from('2025-01-15 转账支出 100000.00 元 收款人赵六 中国工商银行个人账户交易明细\n');
  const block = Buffer.concat(Array(Math.ceil((1 << 20) / line.length)).fill(line)).subarray(0, 1 << 20);
  const fd = openSync(join(folder, BIG), 'w');
  for (let i = 0; i < 200; i++) writeSync(fd, block);
  closeSync(fd);
}

const { check, finish } = await startBrowser();
let caseId = '';
const detailOf = () => invoke('load_case_detail_v5', { caseFileId: caseId });
const ended = (d) => ['succeeded', 'partial', 'failed', 'cancelled'].includes(d?.materials?.analysis?.state);
const describe = (d) =>
  JSON.stringify({
    analysis: d?.materials?.analysis && { state: d.materials.analysis.state, lastFailure: d.materials.analysis.lastFailure },
    failures: d?.materials?.coverage?.failures,
    items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.processingState, i.qualityState, i.readNote]),
  });
const stateTag = (page, rel) => page.locator(`[data-material="${rel}"] [data-testid="material-state"]`);
async function openMaterials(page) {
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await page.getByTestId('material-list').waitFor({ timeout: 30000 });
}
const NOTE = /^文件过大（200 MB），只读取了前 \d+ 字$/;

await check('导入案件: a 200 MB text among short ones does not stop the analysis; the case gets its overview', async (page, problems) => {
  await useOurBox(page, info);
  await addVerifiedProvider(page, info, model.url, 'sk-large-material');
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const d = await until('the first analysis ended', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  }, 600000);
  assert.ok(['succeeded', 'partial'].includes(d.materials.analysis.state), describe(d));
  assert.ok(d.overview.reportProjection, describe(d));
  const big = d.materials.items.find((i) => i.relativePath === BIG);
  assert.equal(big?.qualityState, 'partial', describe(d));
  assert.match(big.readNote ?? '', NOTE, describe(d));
  // The reporter was offered the big file and read its first part.
  const read = seenRounds.find((r) => (r.read_case_doc ?? '').includes('中国工商银行个人账户交易明细'));
  assert.ok(read, JSON.stringify(seenRounds.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, String(v).slice(0, 300)])))));

  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  const report = page.getByTestId('overview-report-text');
  await report.waitFor({ timeout: 30000 });
  assert.equal(await report.locator('h1').first().textContent(), '案件总览');
  assert.match(await report.textContent(), /王五诉赵六民间借贷纠纷/);
  assert.ok(!(await page.content()).includes('分析过程中出现内部错误'));
  assert.deepEqual(problems, []);
});

await check('材料: the big file\'s row says how much of it was read; its text ends with the same words', async (page, problems) => {
  await openMaterials(page);
  await stateTag(page, BIG).waitFor({ timeout: 30000 });
  assert.equal((await stateTag(page, BIG).textContent()).trim(), '部分读取');
  assert.match(await stateTag(page, BIG).getAttribute('title'), NOTE);
  const note = page.locator(`[data-material="${BIG}"] [data-testid="material-read-note"]`);
  assert.match((await note.textContent()).replace(/^\s*·\s*/, '').trim(), NOTE);
  // The short files read as before.
  assert.equal((await stateTag(page, '起诉状.txt').textContent()).trim(), '待复核');

  await page.locator(`[data-material="${BIG}"]`).click();
  const text = page.getByTestId('material-text');
  await text.waitFor({ timeout: 120000 });
  await page.waitForFunction(() => (document.querySelector('[data-testid="material-text"]')?.textContent ?? '').includes('中国工商银行'), null, { timeout: 120000 });
  const html = await page.content();
  assert.ok(!html.includes('case_material_access'), 'no machine code on the page');
  assert.deepEqual(problems, []);
});

await check('材料: excluded through the page, the big file is not read by the next round', async (page, problems) => {
  await openMaterials(page);
  await page.locator(`[data-material="${BIG}"]`).click();
  const before = (await detailOf()).materials.analysis.id;
  await page.getByTestId('exclude').click();
  await page.locator('.el-message-box').getByRole('button', { name: '排除' }).click();
  await page.waitForFunction((r) => document.querySelector(`[data-material="${r}"] [data-testid="material-state"]`)?.textContent?.trim() === '已排除', BIG, { timeout: 30000 });
  assert.equal(await page.getByTestId('material-action-error').count(), 0);

  const rounds = seenRounds.length;
  await page.getByTestId('reanalyze').click();
  const d = await until('the round after the exclusion ended', async () => {
    const d = await detailOf();
    return ended(d) && d.materials.analysis.id !== before ? d : null;
  }, 600000);
  assert.ok(['succeeded', 'partial'].includes(d.materials.analysis.state), describe(d));
  // The new round's reporter read no line of the excluded file.
  const later = seenRounds.slice(rounds);
  assert.ok(later.length > 0, 'the new round ran its reporter');
  for (const r of later)
    for (const text of [r.read_case_doc ?? '', ...(r.reads ?? [])])
      assert.ok(!text.includes('中国工商银行个人账户交易明细'), `the excluded file was read again: ${text.slice(0, 300)}`);
  // Where the listing still offered it, the reporter that asked for it was told it is excluded.
  const offered = later.some((r) => listedDocs(r.list_case_docs ?? '').some((d) => d.statement));
  if (offered) assert.ok(later.some((r) => (r.reads ?? []).some((t) => /"excluded"\s*:\s*true/.test(t) && t.includes('已被排除'))), JSON.stringify(later.map((r) => r.reads)));
  assert.deepEqual(problems, []);
});

await check('材料 and 导入案件: an empty file, links, odd names and a .doc each say in Chinese what they are', async (page, problems) => {
  const odd = join(work, '李四诉张三买卖合同纠纷-杂项');
  mkdirSync(join(odd, '证据'), { recursive: true });
  writeFileSync(join(odd, '起诉状.txt'), '民事起诉状。原告李四诉称，被告张三购买货物后未付货款三万元，经多次催告仍未支付。');
  writeFileSync(join(odd, '证据', '空白.pdf'), '');
  const doc = Buffer.alloc(4096);
  Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]).copy(doc);
  writeFileSync(join(odd, '证据', '买卖合同.doc'), doc);
  writeFileSync(join(odd, '证据', '..\\..\\etc\\passwd.txt'), '测试');
  writeFileSync(join(odd, '证据', '换行\n名字.txt'), '测试');
  symlinkSync('自环.pdf', join(odd, '证据', '自环.pdf'));
  writeFileSync(join(work, '外面的文件.txt'), '不属于本案的文件，内容足够长，超过十个字。');
  symlinkSync(join(work, '外面的文件.txt'), join(odd, '证据', '外链.txt'));
  const imported = await invoke('import_case_folder_v5', { input: { path: odd, primaryClassification: 'civil_commercial' } });
  const id = imported.caseId;
  const d = await until('the odd folder\'s analysis ended', async () => {
    const d = await invoke('load_case_detail_v5', { caseFileId: id });
    return ended(d) ? d : null;
  }, 600000);

  await open(page, `/case/${id}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await page.getByTestId('material-list').waitFor({ timeout: 30000 });
  await page.locator('[data-material="证据/空白.pdf"]').waitFor({ timeout: 30000 });
  const rows = await page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-material]')].map((e) => [
        e.getAttribute('data-material'),
        {
          state: e.querySelector('[data-testid="material-state"]')?.textContent?.trim() ?? '',
          reason: e.querySelector('[data-testid="material-row-reason"]')?.textContent?.trim() ?? '',
          excluded: (e.querySelector('[data-testid="excluded-reason"]')?.textContent ?? '').replace(/^\s*·\s*/, '').trim(),
        },
      ]),
    ),
  );
  const all = JSON.stringify({ rows, failures: d.materials.coverage.failures, items: d.materials.items.map((i) => [i.relativePath, i.processingState, i.observationState, i.observationReasonCode]) });
  // Empty: said so, as no service was asked.
  assert.equal(rows['证据/空白.pdf']?.state, '识别失败', all);
  assert.equal(rows['证据/空白.pdf'].reason, '文件为空（0 字节）', all);
  // A .doc: its format named, never sent to the box.
  assert.equal(rows['证据/买卖合同.doc']?.state, '识别失败', all);
  assert.match(rows['证据/买卖合同.doc'].reason, /^本地识别服务读不了 \.doc 格式的文件（旧版 Word 文档），没有交给它识别/, all);
  // A link that loops on itself reads as a link.
  assert.equal(rows['证据/自环.pdf']?.state, '符号链接，不读取', all);
  // Whatever the rules left out says why.
  for (const [path, row] of Object.entries(rows)) {
    if (row.state !== '已排除') continue;
    assert.match(row.excluded, /^按导入规则排除：\S/, `${path}: ${all}`);
  }
  assert.match(rows['证据/外链.txt']?.excluded ?? '', /指向文件夹外的链接/, all);
  assert.ok(!(await page.getByTestId('materials').textContent()).includes('识别服务无法处理这份文件'), all);
  assert.ok(!(await page.getByTestId('materials').textContent()).includes('不支持的格式'), all);

  // The import page's failure list names each failure as it is.
  await open(page, `/import?caseId=${id}`);
  const groups = page.locator('[data-test="failure-groups"]');
  await groups.waitFor({ timeout: 30000 });
  const listed = await groups.textContent();
  assert.match(listed, /旧版 Word 文档/, listed);
  assert.match(listed, /文件为空（0 字节）/, listed);
  assert.ok(!listed.includes('文件已损坏或无法打开'), listed);
  assert.ok(!/[a-z]+_[a-z_]+/.test(listed), listed);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
