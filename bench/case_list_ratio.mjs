// The case list with 500 cases against the same page with none: time from
// navigation to the page's `qm:case_list_ready` mark, median of 5 each, and
// their ratio (target ≤ 1.3). The empty page is measured first, then 500 case
// folders (one text file each) are imported into the same data home.
//   node case_list_ratio.mjs <loopback-ipc.json> <work folder>
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from '../tests/web/node_modules/playwright-core/index.mjs';

const [infoPath, work] = process.argv.slice(2);
const info = JSON.parse(readFileSync(infoPath, 'utf8'));
const CASES = 500;

async function invoke(command, args = {}) {
  const r = await fetch(new URL(`ipc/${command}`, info.url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${command}: ${text}`);
  return JSON.parse(text);
}

const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
async function once(expected) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(`${info.url}#token=${info.token}`);
  await page.evaluate(() => { location.hash = '#/cases'; });
  await page.waitForFunction(() => performance.getEntriesByName('qm:case_list_ready').length > 0, null, { timeout: 60000 });
  const ms = await page.evaluate(() => performance.getEntriesByName('qm:case_list_ready')[0].startTime);
  const shown = await page.$$eval('[data-case-id]', (rows) => rows.length);
  if ((expected === 0) !== (shown === 0)) throw new Error(`expected ${expected} cases, the page drew ${shown} rows`);
  await page.close();
  return ms;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function runs(expected) {
  const xs = [];
  for (let i = 0; i < 5; i++) xs.push(await once(expected));
  return xs;
}

await once(0); // warm-up: the first load compiles the page's scripts
const none = await runs(0);

const started = Date.now();
for (let i = 0; i < CASES; i++) {
  const folder = join(work, `案件${String(i).padStart(3, '0')} 王${i}诉赵${i}借款合同纠纷`);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), `原告王${i}诉被告赵${i}借款合同纠纷，请求返还借款。`);
  await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
}
console.log(`imported ${CASES} cases in ${Date.now() - started} ms`);
const listed = await invoke('independent_pi_list_linkable_cases', { input: { includeEnded: true } });
console.log(`the list command answers ${JSON.stringify(listed).length} bytes`);
const many = await runs(CASES);
await browser.close();

const a = median(none);
const b = median(many);
console.log(`no cases: median ${a.toFixed(1)} ms (${none.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`${CASES} cases: median ${b.toFixed(1)} ms (${many.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`ratio ${(b / a).toFixed(2)} (target ≤ 1.3)`);
