// Field review on the case page against the real program: a folder
// imported through the path field and recognised (our box, the stand-in
// model scripted as the reporter), then case facts with evidence anchors on
// its recognised pages: the court the analysis itself proposes from its
// report, and the cause, which no analysis proposes, written by a small
// fixture program (QM_SEED_CASE_FACT) through the case domain's write
// gateway. The lawyer then reads each fact with its state
// and anchor, opens the anchor's material at its page, confirms one fact and
// corrects another; a second page that read the fields before is refused
// with the command's text and keeps what was typed; a repeated request
// answers the first receipt.
//
//   node field_review_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, writePdf, useOurBox, importThroughPage } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_CASE_FACT;
if (!seedProgram) {
  console.error('field_review_pages_test: QM_SEED_CASE_FACT names no fixture program');
  process.exit(2);
}

async function post(command, args) {
  const r = await fetch(new URL(`ipc/${command}`, info.url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: typeof args === 'string' ? args : JSON.stringify(args),
  });
  return { ok: r.ok, text: await r.text() };
}

async function invoke(command, args = {}) {
  const { ok, text } = await post(command, args);
  if (!ok) throw new Error(`${command}: ${text}`);
  return text === '' ? null : JSON.parse(text);
}

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-field-review', respond: reporterAgent() });

const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), [
  '民事起诉状。原告王五诉称，被告赵六于2025年1月向原告借款十万元，约定年底前归还本金及利息，至今未还。案由：民间借贷纠纷。',
  '诉讼请求：判令被告归还借款本金十万元及利息。此致 北京市朝阳区人民法院',
]);
await writePdf(join(folder, '证据', '借条扫描.pdf'), ['借条：今借到王五人民币十万元整，于2025年12月31日前归还。借款人赵六。']);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款十万元，\n约定年底前归还。');

const { check, finish } = await startBrowser();

let caseId = '';
let seeded = null;

function describe(d) {
  return JSON.stringify({ analysis: d?.materials?.analysis, items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.documentLinkId ?? null, i.processingState]) });
}

async function overview() {
  return invoke('load_case_overview_v5', { caseFileId: caseId });
}

await check('导入案件 + 概览: a folder imported through the path field and recognised; facts written through the gateway show up', async (page, problems) => {
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('核对测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-field-review');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);
  await useOurBox(page, info);

  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the address names the imported case');

  // Recognition gives each file its source view; the reporter's round
  // follows. The job ends before the fields are reviewed, so that no event
  // refreshes the second page of the last check behind its back.
  const deadline = Date.now() + 240000;
  let detail = null;
  for (;;) {
    detail = await invoke('load_case_detail_v5', { caseFileId: caseId });
    const items = detail.materials.items;
    const recognised = items.length === 3 && items.every((i) => i.documentLinkId && i.contentKey);
    const ended = ['succeeded', 'partial', 'failed', 'cancelled'].includes(detail.materials.analysis?.state);
    if (recognised && ended && detail.overview?.reportProjection?.rows?.length) break;
    if (Date.now() > deadline) assert.fail(`the folder was not recognised and reported on: ${describe(detail)}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
  // The analysis proposed the court of its report where the complaint names it.
  const analysed = await overview();
  const court = analysed.projection.scalarFields['case.authority'];
  assert.equal(court?.value, '北京市朝阳区人民法院', JSON.stringify(analysed.projection.scalarFields));
  assert.equal(court.state, 'candidate');
  assert.deepEqual(court.provenance.anchors.map((a) => [a.pageNumber, a.matchedFragment]), [[2, '北京市朝阳区人民法院']]);

  const out = execFileSync(seedProgram, [info.dataRoot, caseId, 'case.cause=民间借贷纠纷@民间借贷纠纷'], { encoding: 'utf8' });
  seeded = JSON.parse(out.trim().split('\n').pop());
  const [cause] = seeded.facts;
  assert.deepEqual([cause.anchor.relativePath, cause.anchor.pageNumber], ['起诉状.pdf', 1], out);

  const o = await overview();
  assert.equal(o.projection.domainRevision, seeded.resultRevision);
  assert.deepEqual(o.projection.scalarFields['case.authority'], court);
  for (const f of seeded.facts) {
    const projected = o.projection.scalarFields[f.fieldPath];
    assert.equal(projected.value, f.value);
    assert.equal(projected.state, 'candidate');
    assert.equal(projected.provenance.factId, f.factId);
    assert.equal(projected.provenance.origin, 'corroborated_materials');
    assert.deepEqual(projected.provenance.anchors.map((a) => [a.documentId, a.pageNumber, a.matchedFragment]), [
      [f.anchor.documentId, f.anchor.pageNumber, f.anchor.matchedFragment],
    ]);
  }
  assert.deepEqual(problems, []);
});

const item = (p, key) => p.locator(`[data-review="${key}"]`);

async function openOverview(p) {
  await open(p, `/case/${caseId}`);
  await item(p, 's:case.cause').waitFor({ timeout: 30000 });
}

await check('概览 字段核对: each fact with its label, value, state and anchor; the anchor opens its material at its page', async (page, problems) => {
  const o = await overview();
  await openOverview(page);
  const rows = [
    ['s:case.cause', '案由', '民间借贷纠纷', '起诉状.pdf 第 1 页'],
    ['s:case.authority', '法院 / 办案机关', '北京市朝阳区人民法院', '起诉状.pdf 第 2 页'],
  ];
  for (const [key, label, value, anchor] of rows) {
    const it = item(page, key);
    assert.equal((await it.getByTestId('review-label').textContent()).trim(), label);
    assert.equal((await it.getByTestId('review-value').textContent()).trim(), value);
    assert.equal(await it.getByTestId('review-state').getAttribute('data-state'), o.projection.scalarFields[key.slice(2)].state);
    assert.equal((await it.getByTestId('review-anchor').textContent()).replace(/\s+/g, ' ').trim(), anchor);
    assert.equal(await it.getByTestId('review-locked').count(), 0);
  }

  await item(page, 's:case.authority').getByTestId('review-anchor').click();
  await page.locator('[data-material="起诉状.pdf"].active').waitFor({ timeout: 30000 });
  await page.getByTestId('pdf-viewer').waitFor({ timeout: 30000 });
  // The viewer scrolls its second page to the top of its own pane, and
  // nothing around it: the page's toolbars stay in view.
  await page.waitForFunction(() => {
    const pane = document.querySelector('[data-testid="pdf-pages"]');
    const second = pane?.querySelector('[data-page="2"]');
    if (!pane || !second) return false;
    return Math.abs(second.getBoundingClientRect().top - pane.getBoundingClientRect().top) < 4;
  }, null, { timeout: 30000 });
  const scrolledAround = await page.evaluate(() => {
    const out = [];
    for (let e = document.querySelector('[data-testid="pdf-pages"]').parentElement; e; e = e.parentElement) {
      if (e.scrollTop !== 0) out.push(`${e.tagName}.${e.className}: ${e.scrollTop}`);
    }
    return out;
  });
  assert.deepEqual(scrolledAround, []);
  assert.deepEqual(problems, []);
});

await check('概览 字段核对: a confirmation and a correction by the lawyer; a stale page is refused and keeps its input; a repeated request answers its first receipt', async (page, problems) => {
  await openOverview(page);
  // A second page on the same case has read the fields before the reviews.
  const other = await page.context().newPage();
  await openOverview(other);

  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/ipc/review_case_field_v5')) sent.push(r.postData());
  });
  const cause = item(page, 's:case.cause');
  const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/review_case_field_v5'));
  await cause.getByRole('button', { name: '确认无误' }).click();
  const receipt = await (await answered).json();
  assert.equal(receipt.action, 'confirm');
  await cause.locator('[data-testid="review-state"][data-state="confirmed"]').waitFor({ timeout: 30000 });
  await cause.getByTestId('review-locked').waitFor();
  assert.equal(await cause.getByRole('button', { name: '确认无误' }).count(), 0);
  let o = await overview();
  const confirmed = o.projection.scalarFields['case.cause'];
  assert.deepEqual([confirmed.value, confirmed.state, confirmed.provenance.userLocked], ['民间借贷纠纷', 'confirmed', true]);
  assert.equal(o.projection.domainRevision, seeded.resultRevision + 1);

  const authority = item(page, 's:case.authority');
  await authority.getByRole('button', { name: '更正' }).click();
  await field(authority, 'review-correct-value').fill('北京市第三中级人民法院');
  await field(authority, 'review-correct-reason').fill('案件已移送管辖');
  await authority.getByRole('button', { name: '提交更正' }).click();
  await page.waitForFunction(() => document.querySelector('[data-review="s:case.authority"] [data-testid="review-value"]')?.textContent === '北京市第三中级人民法院', null, { timeout: 30000 });
  await authority.locator('[data-testid="review-state"][data-state="confirmed"]').waitFor();
  await authority.getByTestId('review-locked').waitFor();
  o = await overview();
  assert.deepEqual([o.projection.scalarFields['case.authority'].value, o.projection.scalarFields['case.authority'].provenance.userLocked], ['北京市第三中级人民法院', true]);
  const revision = o.projection.domainRevision;

  // The stale page's correction is refused with the command's text; what
  // was typed stays, and the confirmed value is untouched.
  const stale = item(other, 's:case.cause');
  assert.equal((await stale.getByTestId('review-value').textContent()).trim(), '民间借贷纠纷');
  await stale.getByRole('button', { name: '更正' }).click();
  await field(stale, 'review-correct-value').fill('借款合同纠纷');
  await field(stale, 'review-correct-reason').fill('借条载明借款');
  await stale.getByRole('button', { name: '提交更正' }).click();
  await stale.getByTestId('review-error').waitFor({ timeout: 30000 });
  assert.equal((await stale.getByTestId('review-error').textContent()).trim(), 'StaleProjection: 案件 projection/domain revision 已变化');
  assert.equal(await field(stale, 'review-correct-value').inputValue(), '借款合同纠纷');
  assert.equal(await field(stale, 'review-correct-reason').inputValue(), '借条载明借款');
  await other.close();
  o = await overview();
  assert.deepEqual([o.projection.scalarFields['case.cause'].value, o.projection.domainRevision], ['民间借贷纠纷', revision]);

  // The page's own confirmation sent again answers its first receipt and
  // writes nothing; the same id with another payload is refused.
  assert.ok(sent.length >= 1, 'the page sent its confirmation');
  const first = sent[0];
  assert.deepEqual(await invoke('review_case_field_v5', first), receipt);
  const changed = JSON.parse(first);
  changed.request.action = { kind: 'correct', value: '借款合同纠纷', reason: '重复请求' };
  const conflict = await post('review_case_field_v5', changed);
  assert.equal(conflict.ok, false);
  assert.match(conflict.text, /RequestConflict: request id 已绑定到不同的字段处置载荷/);
  assert.equal((await overview()).projection.domainRevision, revision);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
