// 建工经营情报 against the real program on a fresh home: the default
// settings and the empty briefing, a refresh refused while the radar is off,
// a negative budget refused and a cleaned list saved, then an opportunity
// (written into the program's database as a refresh would) ranked with its
// reasons, starred and ignored.
//
//   node construction_intel_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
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

await check('建工经营情报: an unknown opportunity', async () => {
  await assert.rejects(invoke('construction_intel_set_starred', { id: 'none', starred: true }), /未找到该机会/);
});

await finish();
