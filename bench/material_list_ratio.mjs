// The case page's material list for a 10,000-material case against a
// 100-material one (text files, analysis not started): time from the route
// change to the list's `material_list_ready` mark, median of 5 each, and
// their ratio (target ≤ 2).
//   node material_list_ratio.mjs <loopback-ipc.json> <work folder>
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from '../tests/web/node_modules/playwright-core/index.mjs';

const [infoPath, work] = process.argv.slice(2);
const info = JSON.parse(readFileSync(infoPath, 'utf8'));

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

async function importCase(name, count) {
  const folder = join(work, name);
  for (let i = 0; i < count; i++) {
    const dir = join(folder, `卷${Math.floor(i / 500)}`);
    if (i % 500 === 0) mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `材料${String(i).padStart(5, '0')}.txt`), `第 ${i} 份材料：借款合同、转账记录与催款函。`);
  }
  const started = Date.now();
  const answer = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
  console.log(`imported ${count} materials in ${Date.now() - started} ms`);
  return answer.caseId;
}

const small = await importCase('小案', 100);
const large = await importCase('大案', 10000);

const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
async function once(caseId) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(`${info.url}#token=${info.token}`);
  await page.waitForFunction(() => location.hash.startsWith('#/cases'));
  const ms = await page.evaluate(
    (id) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        const seen = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) if (e.name === 'material_list_ready' && e.startTime >= t0) resolve(e.startTime - t0);
        });
        seen.observe({ type: 'mark' });
        location.hash = `#/case/${encodeURIComponent(id)}`;
      }),
    caseId,
  );
  await page.close();
  return ms;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = { small: [], large: [] };
for (let i = 0; i < 5; i++) {
  runs.small.push(await once(small));
  runs.large.push(await once(large));
}
await browser.close();
const s = median(runs.small);
const l = median(runs.large);
console.log(`100 materials: median ${s.toFixed(1)} ms (${runs.small.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`10000 materials: median ${l.toFixed(1)} ms (${runs.large.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`ratio ${(l / s).toFixed(2)} (target ≤ 2)`);
