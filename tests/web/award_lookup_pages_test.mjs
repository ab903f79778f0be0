// 查中标 on 执行 → 线索 against the real program: an imported enforcement
// case without an enterprise debtor is not searched; the page shows the
// lookup's note and its coverage note, and the lookup's progress entry is
// gone afterwards. With two enterprise debtors (written into the case as
// confirmed parties) and 中国政府采购网 as a stand-in on 127.0.0.1 (the
// settings' tender site map), the program's own browser finds the award the
// first one won: progress shows the debtor being searched, the hit is listed;
// a second lookup cancelled mid-way answers "已取消". A lookup of an unknown
// case is refused in words.
//
//   node award_lookup_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { importThroughPage, invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
mkdirSync(work, { recursive: true });
// ---- 中国政府采购网 stand-in: the search (slow, so progress can be seen) and one award page
let searchDelay = 1500;
const item = (href, title) => `<li><a href="${href}">${title}</a><span>2026.06.01 10:00:00 | 采购人：某市财政局 | 代理机构：某招标公司<br/>` +
  '<strong>中标公告</strong> | 北京 | </span></li>';
const ccgp = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  if (url.pathname === '/bxsearch') {
    const hit = url.searchParams.get('kw') === '乙某科技有限公司' && url.searchParams.get('bidType') === '7';
    setTimeout(() => res.end(`<html><body><ul class="vT-srch-result-list-bid">${hit ? item('/cggg/zbgg/t20260601_1.htm', '某市信息化项目中标公告') : ''}</ul></body></html>`), searchDelay);
    return;
  }
  if (url.pathname === '/cggg/zbgg/t20260601_1.htm') {
    res.end('<html><body><table><tr><th>中标供应商名称</th><th>中标金额</th></tr><tr><td>乙某科技有限公司</td><td>120000元</td></tr></table></body></html>');
    return;
  }
  res.statusCode = 404;
  res.end();
});
await new Promise((r) => ccgp.listen(0, '127.0.0.1', r));
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), tender_site_map: `ccgp=http://127.0.0.1:${ccgp.address().port}` };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

function databaseFile(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = databaseFile(path);
      if (found) return found;
    } else if (entry.name.endsWith('.db')) {
      const n = execFileSync('sqlite3', [path, "SELECT count(*) FROM sqlite_master WHERE name = 'procedure_parties'"]);
      if (n.toString().trim() === '1') return path;
    }
  }
  return null;
}
const sql = (db, text) => execFileSync('sqlite3', [db, text]).toString().trim();
function addEnterpriseDebtor(db, caseId, name) {
  const entity = randomUUID();
  const party = randomUUID();
  const space = sql(db, `SELECT data_space_id FROM case_files WHERE id = '${caseId}'`);
  sql(db, `INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, created_operation_id, created_at) ` +
    `VALUES ('${entity}', '${space}', '${caseId}', 'legal_person', '${name}', 'op', '2026-01-01');` +
    `INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, legal_role, assertion_status, ` +
    `user_locked, created_operation_id, created_at) VALUES ('${party}', '${space}', '${caseId}', 'proc', '${entity}', '被执行人', ` +
    `'confirmed', 0, 'op', '2026-01-0${name.length % 9}')`);
}
async function openLeads(page, caseId) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').waitFor({ timeout: 30000 });
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
}

const { check, finish } = await startBrowser();

await check('查中标: a case without enterprise debtors gets the note, nothing is searched', async (page) => {
  const folder = join(work, '张甲申请执行');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '执行申请书.txt'), '申请执行人张甲，被执行人李乙，请求执行判决确定的借款本金一百元。');
  const caseId = await importThroughPage(page, info, folder, 'enforcement');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').waitFor({ timeout: 30000 });
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await page.getByTestId('award-lookup-start').click();
  await page.getByTestId('award-lookup-outcome').waitFor({ timeout: 60000 });
  assert.equal((await page.getByTestId('award-lookup-note').first().textContent()).trim(),
    '本案没有可查的企业被执行人（自然人按设计不外查，身份待判定的请先在线索页确认）');
  assert.match(await page.getByTestId('award-lookup-coverage').textContent(), /^只查了中国政府采购网近一年的中标/);
  assert.equal(await invoke('read_execution_award_lookup_progress_v5', { caseFileId: caseId }), null);
  assert.equal(await invoke('cancel_execution_award_lookup_v5', { caseFileId: caseId }), false);
});

await check('查中标: two enterprise debtors searched in the browser, a hit listed, then a cancel', async (page) => {
  const folder = join(work, '丁申请执行乙某');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '执行申请书.txt'), '申请执行人丁某，被执行人乙某科技有限公司、丙某建设有限公司，请求执行货款。');
  const caseId = await importThroughPage(page, info, folder, 'enforcement');
  const db = databaseFile(process.argv[3]);
  assert.ok(db, 'the business database was found');
  addEnterpriseDebtor(db, caseId, '乙某科技有限公司');
  addEnterpriseDebtor(db, caseId, '丙某建设有限公司');
  await openLeads(page, caseId);
  await page.getByTestId('award-lookup-start').click();
  await page.getByTestId('award-lookup-progress').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('award-lookup-progress').textContent(), /第 [12] \/ 2 家/);
  await page.getByTestId('award-lookup-outcome').waitFor({ timeout: 120000 });
  assert.match(await page.getByTestId('award-lookup-outcome').textContent(), /查了 2 \/ 2 家，检索结果 1 条，新命中 1 条/);
  await page.getByTestId('award-hit-title').filter({ hasText: '某市信息化项目中标公告' }).waitFor({ timeout: 30000 });

  searchDelay = 4000;
  await page.getByTestId('award-lookup-start').click();
  await page.getByTestId('award-lookup-cancel').waitFor({ timeout: 30000 });
  await page.getByTestId('award-lookup-progress').waitFor({ timeout: 60000 });
  await page.getByTestId('award-lookup-cancel').click();
  await page.getByTestId('award-lookup-stop').waitFor({ timeout: 60000 });
  assert.equal((await page.getByTestId('award-lookup-stop').textContent()).trim(), '已取消');
  assert.equal(await invoke('read_execution_award_lookup_progress_v5', { caseFileId: caseId }), null);
});

await check('查中标: an id that is no case', async () => {
  await assert.rejects(invoke('lookup_execution_award_v5', { caseFileId: 'not-a-case' }), /案件标识无效/);
});

ccgp.close();
await finish();
