// 知识库 → 共享包 against the real program on a fresh home (its first start
// binds ~/Documents/知识库): the legal-data cache is exported as a package
// (a listed file that is gone stays out), then unpacked again into an
// emptied cache whose folder now holds a link out of the base: climbing,
// absolute and linked paths are refused one by one and nothing lands
// outside; a second import under "always overwrite" replaces what is there;
// an unknown policy and a base that is gone are refused in their own words.
//
//   node kb_share_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const root = join(process.env.HOME, 'Documents', '知识库');
const cache = join(root, 'raw', 'yuandian-cache');
const outside = join(process.env.HOME, 'outside');
const packagePath = join(process.env.HOME, '导出', '共享包.zip');
const unsafe = '不安全的路径(绝对路径或含 ..),已拒绝导入';

const { check, finish } = await startBrowser();

async function importWith(page, policyLabel) {
  await field(page, 'kb-share-zip').fill(packagePath);
  await page.getByTestId('kb-share-policy').click();
  await page.locator('.el-select-dropdown__item', { hasText: policyLabel }).click();
  await page.getByTestId('kb-share-import').click();
  await page.getByTestId('kb-share-import-summary').waitFor({ timeout: 30000 });
  const rows = await page.getByTestId('kb-share-conflicts').locator('tbody tr').allTextContents();
  return { summary: (await page.getByTestId('kb-share-import-summary').textContent()).trim(), rows };
}

await check('共享包: export, then import into an emptied cache with a planted link', async (page, problems) => {
  await until('the default base', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  mkdirSync(join(cache, 'planted'), { recursive: true });
  mkdirSync(outside, { recursive: true });
  writeFileSync(join(cache, 'SEARCH-k1.md'), '# 违约金检索\n');
  writeFileSync(join(cache, 'planted', 'evil.md'), '# 定金检索\n');
  const entry = (path) => ({ path, query_type: 'rh_ft_search', summary: '违约金', cached_at: '2026-01-01 10:00:00' });
  const index = {
    k1: entry('SEARCH-k1.md'), k2: entry('planted/evil.md'), k3: entry('SEARCH-gone.md'),
    k4: entry('../escape.md'), k5: entry(join(outside, 'abs.md')),
  };
  writeFileSync(join(cache, 'index.json'), JSON.stringify(index, null, 2));

  await openRoute(page, info, '/knowledge-base');
  const panel = page.getByTestId('kb-share');
  await panel.waitFor({ timeout: 30000 });
  assert.match(await panel.textContent(), /不含个人案件资料、用户笔记和客户信息/);

  await page.getByTestId('kb-share-export').click();
  assert.equal((await page.getByTestId('kb-share-export-error').textContent()).trim(), '请填写共享包要保存到的完整路径（以 .zip 结尾）。');
  await field(page, 'kb-share-output').fill(packagePath);
  await page.getByTestId('kb-share-export').click();
  await page.getByTestId('kb-share-export-result').waitFor({ timeout: 30000 });
  const size = Buffer.byteLength('# 违约金检索\n') + Buffer.byteLength('# 定金检索\n');
  assert.equal((await page.getByTestId('kb-share-export-result').textContent()).trim(),
    `已导出 2 条缓存（${size} 字节）到 ${packagePath}`);
  assert.ok(statSync(packagePath).size > 0);
  assert.equal(readFileSync(packagePath).subarray(0, 2).toString(), 'PK');

  // The cache emptied, its folder "planted" now a link out of the base.
  rmSync(cache, { recursive: true, force: true });
  mkdirSync(cache, { recursive: true });
  writeFileSync(join(cache, 'index.json'), '{}');
  symlinkSync(outside, join(cache, 'planted'));

  const first = await importWith(page, '保留本机已有的（跳过）');
  assert.equal(first.summary, '共享包 5 条：新增 1，跳过 0，覆盖 0，失败 4');
  const row = (path, action, reason) => `${path}${action}${reason}`;
  assert.deepEqual(first.rows.sort(), [
    row('../escape.md', '未导入', unsafe),
    row(join(outside, 'abs.md'), '未导入', unsafe),
    row('SEARCH-gone.md', '未导入', first.rows.find((r) => r.startsWith('SEARCH-gone.md')).slice('SEARCH-gone.md未导入'.length)),
    row('planted/evil.md', '未导入', unsafe),
  ].sort());
  assert.ok(first.rows.find((r) => r.startsWith('SEARCH-gone.md')).includes('zip 读失败: '));
  assert.deepEqual(readdirSync(outside), [], 'nothing is written outside the base');
  assert.ok(!existsSync(join(root, 'raw', 'escape.md')));
  assert.equal(readFileSync(join(cache, 'SEARCH-k1.md'), 'utf8'), '# 违约金检索\n');
  assert.deepEqual(Object.keys(JSON.parse(readFileSync(join(cache, 'index.json'), 'utf8'))), ['k1']);
  await until('the status counts the imported entry', async () =>
    (await page.getByTestId('kb-cache-count').textContent()).trim() === '1', 15000);

  writeFileSync(join(cache, 'SEARCH-k1.md'), '本机改过\n');
  const second = await importWith(page, '一律用共享包里的覆盖');
  assert.equal(second.summary, '共享包 5 条：新增 0，跳过 0，覆盖 1，失败 4');
  assert.ok(second.rows.includes(row('SEARCH-k1.md', '已覆盖', 'AlwaysOverwrite')));
  assert.equal(readFileSync(join(cache, 'SEARCH-k1.md'), 'utf8'), '# 违约金检索\n');

  // A package that is not there: the import's own error text.
  await field(page, 'kb-share-zip').fill(join(process.env.HOME, '没有这个包.zip'));
  await page.getByTestId('kb-share-import').click();
  await page.getByTestId('kb-share-import-error').waitFor({ timeout: 30000 });
  assert.match((await page.getByTestId('kb-share-import-error').textContent()).trim(), /^IO 错误:zip 错误: /);
  // Policies are matched exactly.
  await assert.rejects(invoke('import_kb_from_zip', { zipPath: packagePath, onConflict: 'Skip' }), /未知冲突策略: Skip/);

  // With the base gone the export refuses and writes no file.
  renameSync(root, `${root}-away`);
  const nowhere = join(process.env.HOME, '导出', '第二个.zip');
  try {
    await field(page, 'kb-share-output').fill(nowhere);
    await page.getByTestId('kb-share-export').click();
    await page.getByTestId('kb-share-export-error').waitFor({ timeout: 30000 });
    assert.equal((await page.getByTestId('kb-share-export-error').textContent()).trim(), '本地知识库未启用,无法导出');
    assert.ok(!existsSync(nowhere));
  } finally {
    renameSync(`${root}-away`, root);
  }
  assert.deepEqual(problems, []);
});

await finish();
