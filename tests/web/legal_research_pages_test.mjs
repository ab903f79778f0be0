// 研究 → 法律研究 against the real program over the shipped sample
// (QM_LAW_SAMPLE_DB) with a stand-in semantic companion on 127.0.0.1: the
// quick research lists articles found literally and by meaning, the meaning
// hits marked as word-statistics (LSA) matches; 开始研究 opens a new research
// workspace whose chat input holds the composed first message.
//
//   node legal_research_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('legal_research_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
const work = process.env.QM_WORK || mkdtempSync(join(tmpdir(), 'qm-legal-research-'));
mkdirSync(work, { recursive: true });
const localFile = join(work, 'law_data.db');
copyFileSync(sample, localFile);

const model = 'lsa-zh（词频统计 + 截断奇异值分解）';
const proposals = [
  { law_name: '中华人民共和国民法典', article_number: '第五百八十五条', article_suffix: '', effective_date: '2021-01-01', score: 0.8 },
  { law_name: '中华人民共和国民法典', article_number: '第五百七十七条', article_suffix: '', effective_date: '2021-01-01', score: 0.6 },
];
const companion = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  res.setHeader('Content-Type', 'application/json');
  if (url.pathname === '/health') {
    res.end(JSON.stringify({ model, ready: true, version: '0.2.0', articles: 12,
      kb: { root_hash: '0123456789abcdef', ready: true, indexing: false, files: 1, segments: 1 } }));
  } else if (url.pathname === '/search') {
    res.end(JSON.stringify({ items: proposals, model }));
  } else {
    res.end('{}');
  }
});
await new Promise((resolve) => companion.listen(0, '127.0.0.1', resolve));
process.on('exit', () => companion.close());

await invoke('save_v5_law_db_path', { path: localFile });
await invoke('save_v5_law_source', { source: 'local' });
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
await until('the knowledge base configured', async () => (await invoke('get_settings')).local_kb_root, 30000);
const doc = JSON.parse(readFileSync(settingsPath, 'utf8'));
doc.migrated.knowledge.law_semantic_addr = `127.0.0.1:${companion.address().port}`;
writeFileSync(settingsPath, JSON.stringify(doc, null, 2));

const { check, finish } = await startBrowser();

await check('法律研究: literal and LSA hits, then 开始研究 fills a research workspace', async (page, problems) => {
  await openRoute(page, info, '/research');
  await field(page, 'research-query').fill('违约金过高');
  await page.getByTestId('quick-research-search').click();
  const items = page.getByTestId('quick-research-item');
  await items.first().waitFor();
  const texts = await items.allTextContents();
  const both = texts.findIndex((t) => t.includes('第五百八十五条'));
  assert.ok(both >= 0, texts.join('\n'));
  assert.match(texts[both], /字面命中/);
  assert.match(texts[both], /词频统计（LSA）相近/);
  assert.match(texts[both], /现行有效/);
  assert.ok(texts.some((t) => t.includes('第五百七十七条') && t.includes('词频统计（LSA）相近') && !t.includes('字面命中')), texts.join('\n'));
  assert.match(await page.getByTestId('quick-research').textContent(), /不是神经网络模型/);

  await items.nth(both).getByTestId('quick-research-choose').click();
  await page.getByTestId('quick-research-start').click();
  await page.waitForURL(/\/workbench\//);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  const message = await field(page, 'chat-input').inputValue();
  assert.ok(message.startsWith('按技能 legal-question-brief 研究下面的法律问题'), message.slice(0, 80));
  assert.match(message, /【问题】\n违约金过高\n/);
  assert.match(message, /- 《中华人民共和国民法典》第五百八十五条（施行日 2021-01-01）/);
  assert.deepEqual(problems, []);
});

await check('法律研究: an empty question is refused with its sentence', async (page, problems) => {
  await openRoute(page, info, '/research');
  assert.equal(await page.getByTestId('quick-research-start').isDisabled(), true);
  await assert.rejects(invoke('compose_v5_research_start_message', { input: { question: '  ' } }), /research_question_empty: 请先写下要研究的问题/);
  assert.deepEqual(problems, []);
});

await finish();
