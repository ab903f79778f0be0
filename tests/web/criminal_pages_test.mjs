// The case page's 刑事程序 tab against the real program: a criminal case
// shows the tab with its empty record and the view the command answers;
// an unknown case is refused with the command's own text; a civil case has
// no such tab. In the case's workbench a stand-in model's first record is
// refused until the lawyer answers the canonical question it then asks; the
// lawyer's 确认 in the question card lets the next turn record the
// investigation, a detention changed to arrest and its custody deadline,
// which the tab then lists with a supplementary investigation a small
// fixture program (QM_SEED_SUPPLEMENTARY_INVESTIGATION) records.
//
//   node criminal_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage, until, addVerifiedProvider } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_SUPPLEMENTARY_INVESTIGATION;
if (!seedProgram) {
  console.error('criminal_pages_test: QM_SEED_SUPPLEMENTARY_INVESTIGATION names no fixture program');
  process.exit(2);
}

// The canonical confirmation of a first record of 张三's investigation.
const canonical = '将为张三建立侦查程序记录；将新建人员：是；将新建刑事程序：是；案号：未提供；机关：未提供。是否确认？';
const enter = { action: 'enter', occurredAt: '2026-09-20T00:00:00+08:00', subjectName: '张三', procedureStage: 'investigation' };

// The stand-in model of the case's workbench turns (their system prompt
// carries the model capability note): it records the entry on every user
// turn; refused for want of the lawyer's answer, it asks the canonical
// question; recorded, it starts the detention with the receipt's ids,
// changes it to arrest, records the deadline the lawyer gave, and says so.
const call = (id, name, args) => ({ toolCalls: [{ id, name, arguments: JSON.stringify(args) }] });
const text = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-criminal-page',
  respond: (request) => {
    const messages = request.messages ?? [];
    if (!text(messages.find((m) => m.role === 'system')?.content).includes('[Host 当前模型能力]')) return null;
    const last = messages[messages.length - 1];
    if (last?.role === 'user') return call(`enter-${messages.length}`, 'record_criminal_stage', enter);
    if (last?.role !== 'tool') return { content: '好的。' };
    const asked = messages[messages.length - 2]?.tool_calls?.[0]?.function ?? {};
    const result = text(last.content);
    let receipt = null;
    try {
      receipt = JSON.parse(result);
    } catch {}
    if (asked.name === 'record_criminal_stage' && result.includes('criminal_bootstrap_receipt_missing'))
      return call('ask', 'ask_user', { questions: [{ question: canonical, options: ['确认', '取消'], allow_input: false, multiple: false }] });
    if (!receipt || receipt.status !== 'recorded') return { content: `未能记录：${result}` };
    const ids = { subjectPartyEntityId: receipt.subjectPartyEntityId, procedureId: receipt.procedureId };
    if (asked.name === 'record_criminal_stage')
      return call('start', 'record_custody_measure', { action: 'start', measureKind: 'detention', custodyPlace: '某看守所', ...ids });
    if (asked.name === 'record_custody_measure' && JSON.parse(asked.arguments).action === 'start')
      return call('change', 'record_custody_measure', {
        action: 'change', changeKind: 'changed', resultingMeasureKind: 'arrest', custodyMeasureId: receipt.custodyMeasureId, ...ids,
      });
    if (asked.name === 'record_custody_measure')
      return call('deadline', 'record_custody_deadline', { custodyMeasureId: receipt.custodyMeasureId, title: '羁押期限', dueOn: '2026-11-26' });
    return { content: '已记录张三的侦查阶段、强制措施和羁押期限。' };
  },
});

function caseFolder(name, file, text) {
  const folder = join(work, name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, file), text);
  return folder;
}
const criminalFolder = caseFolder('张三涉嫌盗窃案', '拘留通知书.txt', '张三因涉嫌盗窃罪，于2026年9月20日被刑事拘留，羁押于某看守所。');
const civilFolder = caseFolder('甲公司诉乙公司买卖合同纠纷', '起诉状.txt', '原告甲公司，被告乙公司。请求判令被告支付货款十万元。');
let criminalId = '';

const { check, finish } = await startBrowser();

await check('a criminal case shows 刑事程序 with its empty record', async (page, problems) => {
  criminalId = await importThroughPage(page, info, criminalFolder, 'criminal');
  assert.ok(criminalId);
  await openRoute(page, info, `/case/${criminalId}`);
  await page.getByRole('tab', { name: '刑事程序' }).click();
  await page.getByTestId('criminal-empty').waitFor({ timeout: 30000 });
  const text = await page.getByTestId('case-criminal').textContent();
  for (const heading of ['诉讼阶段', '强制措施', '羁押期限', '退回补充侦查'])
    assert.ok(text.includes(heading), heading);
  assert.ok(text.includes('暂无强制措施记录。'));

  const view = await invoke('load_case_criminal_stages_v5', { caseFileId: criminalId });
  assert.deepEqual(Object.keys(view), [
    'caseFileId',
    'domainRevision',
    'stageOccurrences',
    'custody',
    'custodyDeadlines',
    'supplementaryInvestigations',
  ]);
  assert.equal(view.caseFileId, criminalId);
  assert.equal(typeof view.domainRevision, 'number');
  assert.deepEqual([view.stageOccurrences, view.custody, view.custodyDeadlines, view.supplementaryInvestigations], [[], [], [], []]);
  await assert.rejects(invoke('load_case_criminal_stages_v5', { caseFileId: 'no-such-case' }), /案件不存在/);
  assert.deepEqual(problems, []);
});

await check('a civil case has no 刑事程序 tab', async (page, problems) => {
  const civilId = await importThroughPage(page, info, civilFolder);
  assert.ok(civilId);
  await openRoute(page, info, `/case/${civilId}`);
  await page.getByRole('tab', { name: '上诉期' }).waitFor({ timeout: 30000 });
  assert.equal(await page.getByRole('tab', { name: '刑事程序' }).count(), 0);
  assert.deepEqual(problems, []);
});

await check('the criminal workbench asks the canonical question and records once the lawyer confirms', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-criminal-page');

  await openRoute(page, info, `/case/${criminalId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  await page.getByTestId('conversation').first().waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('张三于2026年9月20日被刑事拘留，羁押期限到2026年11月26日，请记录。');
  await page.getByTestId('chat-send').click();

  // The first record was refused for want of an answer; the card asks the
  // canonical sentence with its two options.
  const card = page.getByTestId('chat-question').filter({ hasText: canonical });
  await card.waitFor({ timeout: 120000 });
  assert.equal((await card.locator('.question-text').textContent()).trim(), canonical);
  assert.deepEqual((await card.getByTestId('chat-question-option').allTextContents()).map((x) => x.trim()), ['确认', '取消']);
  assert.deepEqual((await invoke('load_case_criminal_stages_v5', { caseFileId: criminalId })).stageOccurrences, []);

  // The asking run ends with its question; then the lawyer answers.
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-run-state"]')].every(
    (e) => ['partial', 'succeeded', 'failed', 'cancelled'].includes(e.dataset.state)), null, { timeout: 60000 });
  await card.getByTestId('chat-question-option').filter({ hasText: '确认' }).click();
  await card.getByTestId('chat-question-answer').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-question"]')].some(
    (c) => c.dataset.answered === 'true' || c.querySelector('[data-testid="chat-question-error"]')), null, { timeout: 30000 });
  assert.equal(await card.getByTestId('chat-question-error').count(), 0,
    await card.getByTestId('chat-question-error').allTextContents().then((x) => x.join()));
  const view = await until('the deadline recorded', async () => {
    const v = await invoke('load_case_criminal_stages_v5', { caseFileId: criminalId });
    return v.custodyDeadlines.length ? v : null;
  }, 120000);
  assert.equal(view.stageOccurrences.length, 1);
  assert.equal(view.custodyDeadlines[0].dueAt, '2026-11-25T16:00:00+00:00');
  assert.deepEqual(problems, []);
});

await check('刑事程序 lists the stage, the measure with its change, the deadline and the supplementary investigation', async (page, problems) => {
  execFileSync(seedProgram, [info.dataRoot, criminalId, '事实不清、证据不足', '2026-10-20T00:00:00+08:00']);
  await openRoute(page, info, `/case/${criminalId}`);
  await page.getByRole('tab', { name: '刑事程序' }).click();
  await page.getByTestId('criminal-supplementary').waitFor({ timeout: 30000 });
  const cells = async (row) => (await row.locator('td').allTextContents()).map((x) => x.trim());
  const tab = page.getByTestId('case-criminal');
  assert.deepEqual(await cells(tab.getByTestId('criminal-stage-row')), ['张三', '侦查', '2026-09-20', '进行中']);
  const measure = tab.getByTestId('criminal-measure');
  assert.equal((await measure.getByTestId('criminal-measure-now').textContent()).trim(), '逮捕');
  assert.match(await measure.textContent(), /起始措施：刑事拘留/);
  assert.match(await measure.textContent(), /羁押场所：某看守所/);
  assert.match((await measure.getByTestId('criminal-change').textContent()).replace(/\s+/g, ' '), /变更：刑事拘留 → 逮捕/);
  assert.deepEqual(await cells(tab.getByTestId('criminal-deadline-row')), ['张三', '羁押期限', '2026-11-26', '已确认']);
  assert.deepEqual(await cells(tab.getByTestId('criminal-supplementary').locator('tbody tr')),
    ['张三', '第 1 次', '事实不清、证据不足', '2026-10-20', '进行中']);
  assert.equal(await tab.getByTestId('criminal-empty').count(), 0);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
