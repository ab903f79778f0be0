// 建工经营情报 against the real program on a fresh home: the default
// settings and the empty briefing, a refresh refused while the radar is off,
// a negative budget refused and a cleaned list saved, then an opportunity
// (written into the program's database as a refresh would) ranked with its
// reasons, starred and ignored; finally, switched on, a refresh against a
// stand-in of the trading site's search (the settings' tender site map)
// scores the default example 39 with its five reasons.
//
//   node construction_intel_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
// 江苏公共资源交易网's full-text search as a stand-in: one tender notice of
// 南通 for 施工总承包, nothing for the other words.
const searches = [];
const jsggzy = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const asked = JSON.parse(body || '{}');
    searches.push(asked.wd);
    const records = asked.wd === '施工总承包'
      ? [{ titlenew: "某小区<font color='red'>施工总承包</font>项目", categoryname: '招标公告', linkurl: '/jyxx/1.html',
          fieldvalue: '南通市', infodatepx: '2026-06-01', categorynum: '003001' }]
      : [];
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ result: { records } }));
  });
});
await new Promise((r) => jsggzy.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${jsggzy.address().port}`;
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), tender_site_map: `jsggzy=${origin}` };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

const { check, finish } = await startBrowser();

function databaseFile(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = databaseFile(path);
      if (found) return found;
    } else if (entry.name.endsWith('.db') && path.includes('data')) {
      const tables = execFileSync('sqlite3', [path, "SELECT count(*) FROM sqlite_master WHERE name = 'construction_opportunities'"]);
      if (tables.toString().trim() === '1') return path;
    }
  }
  return null;
}

await check('建工经营情报: defaults, refusals, saving, ranking, star and ignore', async (page) => {
  await openRoute(page, info, '/tools/construction-intel');
  await page.getByTestId('construction-settings').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('construction-regions').inputValue(), '江苏');
  assert.equal(await page.getByTestId('construction-cities').inputValue(), '南通');
  const digest = await page.getByTestId('construction-digest').textContent();
  assert.match(digest, /^# 建工经营情报简报/);
  assert.match(digest, /## TOP 3 立即跟进\n\n- （暂无）/);

  await page.getByTestId('construction-refresh').click();
  await page.getByTestId('construction-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('construction-error').textContent()).trim(), '请先开启「建工经营情报」再更新');

  await page.getByTestId('construction-min-budget').fill('-1');
  await page.getByTestId('construction-save').click();
  await page.getByText('最低金额不能为负数').waitFor({ timeout: 30000 });
  await page.getByTestId('construction-min-budget').fill('');
  await page.getByTestId('construction-regions').fill('  江苏 ，江苏，');
  await page.getByTestId('construction-save').click();
  await page.getByTestId('construction-notice').waitFor({ timeout: 30000 });
  const saved = await invoke('construction_intel_get_settings', {});
  assert.deepEqual(saved.regions, ['江苏']);

  const db = databaseFile(process.argv[3]);
  assert.ok(db, 'the business database was found');
  execFileSync('sqlite3', [db, "INSERT INTO construction_opportunities (id, source_id, source_url, title, region, score, " +
    "score_reasons, matched_keywords, published_at, raw_hash, first_seen_at, last_seen_at) VALUES ('op1', 'jsggzy', " +
    "'http://127.0.0.1:9/a.html', '某小区施工总承包', '江苏南通', 39, '[\"南通地区 +25\",\"命中关键词 +12\"]', " +
    "'[\"施工总承包\"]', '2025-03-08', 'h', 't', 't')"]);
  await openRoute(page, info, '/tools/construction-intel');
  await page.getByTestId('construction-item').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('construction-score').textContent()).trim(), '39');
  assert.match(await page.getByTestId('construction-digest').textContent(),
    /1\. 某小区施工总承包（评分 39；江苏南通）\n   - 南通地区 \+25\n   - 命中关键词 \+12\n   - 原文：http:\/\/127\.0\.0\.1:9\/a\.html/);
  await page.getByTestId('construction-star').click();
  await page.getByText('取消关注').waitFor({ timeout: 30000 });
  await page.getByTestId('construction-ignore').click();
  await page.getByTestId('construction-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('construction-show-ignored').check();
  await page.getByTestId('construction-item').waitFor({ timeout: 30000 });
});

await check('建工经营情报: enabled, a refresh scores the default example 39 with its reasons', async (page) => {
  await openRoute(page, info, '/tools/construction-intel');
  await page.getByTestId('construction-settings').waitFor({ timeout: 30000 });
  await page.getByTestId('construction-enabled').click();
  await page.getByTestId('construction-save').click();
  await page.getByTestId('construction-notice').waitFor({ timeout: 30000 });
  await page.getByTestId('construction-refresh').click();
  await page.getByText('请求 4 次，抓取 1 条，入库 1 条，跳过 0 条').waitFor({ timeout: 120000 });
  const item = page.locator('[data-testid="construction-item"]', { hasText: '某小区施工总承包项目' });
  await item.waitFor({ timeout: 30000 });
  assert.equal((await item.getByTestId('construction-score').textContent()).trim(), '39');
  assert.deepEqual((await item.locator('li').allTextContents()).map((t) => t.trim()),
    ['南通地区 +25', '命中关键词 +12', '金额未披露，待核验', '截止时间未披露，待核验', '信息完整度 +2']);
  assert.deepEqual(searches, ['施工总承包', '工程总承包', 'EPC', '改造工程']);
  assert.match(await page.getByTestId('construction-last-run').textContent(), /请求4次；抓取1条；入库1条；跳过0条/);
  // The time of the run in the lawyer's clock, not the stored timestamp.
  assert.match(await page.getByTestId('construction-last-run').textContent(), /^\s*上次更新 \d{4}-\d{2}-\d{2} \d{2}:\d{2}：/);
});

await check('建工经营情报: an unknown opportunity', async () => {
  await assert.rejects(invoke('construction_intel_set_starred', { id: 'none', starred: true }), /未找到该机会/);
});

jsggzy.close();
await finish();
