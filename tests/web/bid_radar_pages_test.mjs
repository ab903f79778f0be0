// 招标雷达 against the real program on a fresh home, every tender site a
// stand-in on 127.0.0.1 (the settings' tender site map) that answers 404:
// a negative budget is refused, the subscription is saved, a stored notice
// is listed with its facets, filtered, starred and ignored, and a manual
// fetch shows its live progress and ends with the nine sources' outcomes
// (the regional sites outside the subscription skipped) and the last-run
// summary. A notice's detail shows its fields with star and ignore; for
// 中国招标投标公共服务平台 its detail page is read through the program's
// browser, shown and merged into the notice. Past a hundred notices the
// list goes on with 「加载更多」; a facet narrows it to its source, type or
// province until cleared, and starred-only keeps the starred ones.
//
//   node bid_radar_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
let requests = 0;
const sites = createServer((req, res) => {
  requests += 1;
  if (req.url === '/cebpub-detail') {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end('<html><body><h1>某区律师服务采购招标公告</h1><table><tr><td>招标人</td><td>某区财政局</td></tr></table>' +
      '<p>投标截止时间：2030-02-01 09:30</p><p>招标控制价：12万元</p><p>联系人：吴十</p></body></html>');
    return;
  }
  res.statusCode = 404;
  res.end('not here');
});
await new Promise((r) => sites.listen(0, '127.0.0.1', r));
const root = `http://127.0.0.1:${sites.address().port}`;
const ids = ['ccgp', 'zcy-sh', 'jsggzy', 'flzb', 'cebpub', 'cebpub-connect', 'ggzy', 'sinopec', 'chinatelecom', 'gdggzy'];
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), tender_site_map: ids.map((id) => `${id}=${root}`).join(',') };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

function databaseFile(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = databaseFile(path);
      if (found) return found;
    } else if (entry.name.endsWith('.db')) {
      const n = execFileSync('sqlite3', [path, "SELECT count(*) FROM sqlite_master WHERE name = 'bid_notices'"]);
      if (n.toString().trim() === '1') return path;
    }
  }
  return null;
}

const { check, finish } = await startBrowser();

await check('招标雷达: subscription, list with facets and filters, star, ignore, a manual fetch', async (page) => {
  await openRoute(page, info, '/tools/bid-radar');
  await page.getByTestId('radar-settings').waitFor({ timeout: 30000 });
  await field(page, 'radar-min-budget').fill('-1');
  await page.getByTestId('radar-save').click();
  await page.getByText('最低金额不能为负数').waitFor({ timeout: 30000 });
  await field(page, 'radar-min-budget').fill('');
  await field(page, 'radar-regions').fill('北京市');
  await page.getByTestId('radar-save').click();
  await page.getByTestId('radar-notice').waitFor({ timeout: 30000 });

  const db = databaseFile(process.argv[3]);
  assert.ok(db, 'the business database was found');
  execFileSync('sqlite3', [db, "INSERT INTO bid_notices (id, source_id, source_url, title, published_at, raw_hash, " +
    "matched_keywords, first_seen_at, last_seen_at, region, budget_amount_cents, purchaser_name) VALUES ('ggzy:n1', 'ggzy', " +
    `'${root}/n1', '某市司法局法律顾问服务项目', '2099-01-01T09:00:00+08:00', 'h1', '["法律"]', 't', 't', '北京市', 5000000, '某市司法局')`]);
  await openRoute(page, info, '/tools/bid-radar');
  await page.getByTestId('radar-item').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('radar-item-title').textContent()).trim(), '某市司法局法律顾问服务项目');
  // The sites are named as the program names them, not by their ids.
  assert.match(await page.getByTestId('radar-facets').textContent(), /来源：全国公共资源交易平台 1/);
  assert.equal((await page.locator('[data-testid="radar-item"] .el-tag').first().textContent()).trim(), '全国公共资源交易平台');

  await field(page, 'radar-search').fill('不存在的词');
  await field(page, 'radar-search').press('Enter');
  await page.getByTestId('radar-empty').waitFor({ timeout: 30000 });
  await field(page, 'radar-search').fill('司法局');
  await field(page, 'radar-search').press('Enter');
  await page.getByTestId('radar-item').waitFor({ timeout: 30000 });
  await page.getByTestId('radar-star').click();
  await page.getByText('取消星标').waitFor({ timeout: 30000 });
  await page.getByTestId('radar-ignore').click();
  await page.getByTestId('radar-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('radar-include-ignored').check();
  await page.getByTestId('radar-item').waitFor({ timeout: 30000 });

  await page.getByTestId('radar-refresh').click();
  await page.getByTestId('radar-progress').waitFor({ timeout: 60000 });
  await page.getByTestId('radar-summary').waitFor({ timeout: 240000 });
  assert.equal(await page.getByTestId('radar-outcome').count(), 9);
  assert.match(await page.locator('[data-testid="radar-outcome"][data-source="zcy-sh"]').textContent(), /上海政采云：新增 0[\s\S]*未订阅该地区，已跳过/);
  assert.match(await page.locator('[data-testid="radar-outcome"][data-source="ggzy"]').textContent(), /全国公共资源交易平台：新增 0[\s\S]*返回 HTTP 404/);
  await page.getByTestId('radar-last-run').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('radar-last-run').textContent(), /全国公共资源交易平台：新增 0/);
  assert.ok(requests > 0, 'the stand-in was asked');
});

await check('招标雷达: a notice\'s detail, and a 中国招标投标公共服务平台 detail page read in the browser', async (page) => {
  const db = databaseFile(process.argv[3]);
  execFileSync('sqlite3', [db, "INSERT INTO bid_notices (id, source_id, source_url, title, published_at, raw_hash, " +
    "first_seen_at, last_seen_at, region, project_no, notice_type) VALUES ('cebpub:d1', 'cebpub', " +
    `'${root}/cebpub-detail', '某区律师服务采购项目', '2030-01-01T09:00:00+08:00', 'h2', 't0', 't0', '北京市', ` +
    "'ZB-2030-7', '招标公告')"]);
  await openRoute(page, info, '/tools/bid-radar');
  await page.getByTestId('radar-settings').waitFor({ timeout: 30000 });
  await field(page, 'radar-search').fill('律师服务');
  await field(page, 'radar-search').press('Enter');
  await page.locator('[data-testid="radar-item"][data-id="cebpub:d1"]').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('radar-item').count(), 1);
  await page.getByTestId('radar-detail-toggle').click();
  await page.getByTestId('radar-detail').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('radar-detail-项目编号').textContent()).trim(), 'ZB-2030-7');
  assert.equal(await page.getByTestId('radar-detail-采购人').count(), 0);

  await page.getByTestId('radar-cebpub-detail').click();
  await page.getByTestId('radar-detail-text').waitFor({ timeout: 120000 });
  assert.match(await page.getByTestId('radar-detail-text').textContent(), /某区律师服务采购招标公告/);
  await page.getByText('已从详情页补全公告信息').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('radar-detail-采购人').textContent()).trim(), '某区财政局');
  assert.equal((await page.getByTestId('radar-detail-投标截止').textContent()).trim(), '2030-02-01T09:30:00+08:00');
  assert.equal((await page.getByTestId('radar-detail-联系人').textContent()).trim(), '吴十');
  await page.getByTestId('radar-detail-详情核对').waitFor({ timeout: 30000 });
  const stored = execFileSync('sqlite3', [db, "SELECT purchaser_name, budget_amount_cents FROM bid_notices WHERE id = 'cebpub:d1'"]);
  assert.equal(stored.toString().trim(), '某区财政局|12000000');

  await page.getByTestId('radar-detail-star').click();
  await page.locator('[data-testid="radar-detail-star"]', { hasText: '取消星标' }).waitFor({ timeout: 30000 });
  await page.getByTestId('radar-detail-ignore').click();
  await page.getByTestId('radar-empty').waitFor({ timeout: 30000 });
  const flags = execFileSync('sqlite3', [db, "SELECT starred, ignored FROM bid_notices WHERE id = 'cebpub:d1'"]);
  assert.equal(flags.toString().trim(), '1|1');
});

await check('招标雷达: more than a hundred notices, facets that narrow the list, starred only', async (page) => {
  const db = databaseFile(process.argv[3]);
  // 120 notices, newest first by number: every fourth from 中国石化, every
  // third an award notice, every fifth in 上海市, the rest in 北京市.
  execFileSync('sqlite3', [db, 'WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 120) ' +
    'INSERT INTO bid_notices (id, source_id, source_url, title, published_at, raw_hash, first_seen_at, last_seen_at, ' +
    "region, notice_type) SELECT printf('bulk:%03d', i), CASE WHEN i % 4 = 0 THEN 'sinopec' ELSE 'flzb' END, " +
    `printf('${root}/bulk/%d', i), printf('档案数字化服务项目第%03d号', i), ` +
    "strftime('%Y-%m-%dT%H:%M:%S+08:00', '2029-06-01 09:00:00', printf('-%d hours', i)), printf('b%d', i), 't', 't', " +
    "CASE WHEN i % 5 = 0 THEN '上海市' ELSE '北京市' END, CASE WHEN i % 3 = 0 THEN '中标公告' ELSE '招标公告' END FROM k"]);
  const items = () => page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="radar-item"]')].map((e) => e.getAttribute('data-id')));
  const shown = (n) => page.waitForFunction(
    (want) => document.querySelectorAll('[data-testid="radar-item"]').length === want, n, { timeout: 30000 });
  const facet = (group, key) => page.locator(`[data-testid="radar-facet"][data-group="${group}"][data-key="${key}"]`);

  await openRoute(page, info, '/tools/bid-radar');
  await page.locator('[data-testid="radar-item"][data-id="bulk:001"]').waitFor({ timeout: 30000 });
  // Only these notices from here on (the facets still count every notice).
  await field(page, 'radar-search').fill('档案数字化');
  await field(page, 'radar-search').press('Enter');
  await shown(100);
  assert.equal((await items())[99], 'bulk:100');
  await page.getByTestId('radar-more').click();
  await shown(120);
  const all = await items();
  assert.equal(all[100], 'bulk:101');
  assert.equal(new Set(all).size, 120);
  assert.equal(await page.getByTestId('radar-more').count(), 0);

  // Each facet narrows what the others left; clearing brings back the first page.
  const cases = [
    { group: 'sources', key: 'sinopec', text: /中石化物资采购平台 \d+/, ids: (i) => i % 4 === 0 },
    { group: 'noticeTypes', key: '中标公告', ids: (i) => i % 12 === 0 },
    { group: 'provinces', key: await page.locator('[data-testid="radar-facet"][data-group="provinces"]', { hasText: '上海' })
      .getAttribute('data-key'), ids: (i) => i % 60 === 0 },
  ];
  for (const c of cases) {
    assert.match(await facet(c.group, c.key).textContent(), c.text ?? /\d+/, `${c.group} ${c.key} is offered`);
    await facet(c.group, c.key).click();
    const want = [...Array(120).keys()].map((i) => i + 1).filter(c.ids).map((i) => `bulk:${String(i).padStart(3, '0')}`);
    await shown(want.length);
    assert.deepEqual(await items(), want, `${c.group} ${c.key}`);
  }
  await facet('provinces', cases[2].key).click();
  await shown(10);
  await page.getByTestId('radar-facet-clear').click();
  await shown(100);
  assert.equal(await page.getByTestId('radar-facet-clear').count(), 0);

  // A star on a notice past the first hundred keeps the rows loaded.
  await page.getByTestId('radar-more').click();
  await shown(120);
  await page.locator('[data-testid="radar-item"][data-id="bulk:110"] [data-testid="radar-star"]').click();
  await page.locator('[data-testid="radar-item"][data-id="bulk:110"] [data-testid="radar-star"]', { hasText: '取消星标' })
    .waitFor({ timeout: 30000 });
  await shown(120);
  assert.equal(await page.getByTestId('radar-more').count(), 0);
  await page.getByTestId('radar-starred-only').check();
  await shown(1);
  assert.deepEqual(await items(), ['bulk:110']);
  // Unstarred there, it leaves the list; without the switch all are back.
  await page.getByTestId('radar-star').click();
  await page.getByTestId('radar-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('radar-starred-only').uncheck();
  await shown(100);
  const starred = execFileSync('sqlite3', [db, "SELECT count(*) FROM bid_notices WHERE id LIKE 'bulk:%' AND starred = 1"]);
  assert.equal(starred.toString().trim(), '0');

  // Sorted by amount the largest budget leads; the deadline select keeps the
  // passed deadline apart from the rest (a notice without one is still open).
  execFileSync('sqlite3', [db, "UPDATE bid_notices SET budget_amount_cents = CASE id WHEN 'bulk:037' THEN 900000 " +
    "WHEN 'bulk:050' THEN 500000 END WHERE id IN ('bulk:037', 'bulk:050'); " +
    "UPDATE bid_notices SET bid_deadline = '2001-01-01T09:00:00+08:00' WHERE id = 'bulk:005'; " +
    "UPDATE bid_notices SET bid_deadline = '2099-01-01T09:00:00+08:00' WHERE id = 'bulk:006'"]);
  const first = (id) => page.waitForFunction(
    (want) => document.querySelector('[data-testid="radar-item"]')?.getAttribute('data-id') === want, id, { timeout: 30000 });
  await page.getByTestId('radar-sort').selectOption({ label: '金额从高到低' });
  await first('bulk:037');
  assert.deepEqual((await items()).slice(0, 2), ['bulk:037', 'bulk:050']);
  await page.getByTestId('radar-deadline').selectOption({ label: '已截止' });
  await shown(1);
  assert.deepEqual(await items(), ['bulk:005']);
  await page.getByTestId('radar-deadline').selectOption({ label: '未截止' });
  await shown(100);
  const open = await items();
  assert.deepEqual(open.slice(0, 2), ['bulk:037', 'bulk:050']);
  assert.ok(open.includes('bulk:006') && !open.includes('bulk:005'), 'only the passed deadline is left out');
});

sites.close();
await finish();
