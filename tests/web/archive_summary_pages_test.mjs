// 案卷归档 → 小结与表件 against the real program: a closed appeal case (the
// second-instance judgment, the power of attorney, the complaint) reached
// from the case page, its materials put in their categories, the summary
// drafted with its archive number and notes (an empty law firm taken from
// the export identity, the outlines offered for empty paragraphs), the
// lawyer's edits kept when the summary is drafted again, 「AI补充小结」
// through a stand-in model on 127.0.0.1, and the five forms previewed in
// the PDF viewer; a refused preview keeps the form, and leaving the step
// ends the preview. 整卷预览
// shows the draft of the whole volume with its page pictures and closes it
// with the step. Pages 4–10 of a PDF are left out with a reason. 出卷 lists
// what still blocks the pack, then packs the volume (without those pages)
// beside the materials with its progress, and hands the folder to the desktop.
//
//   node archive_summary_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage, addVerifiedProvider, writePdf, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const lines = (text) => text.split('\n').map((l) => `<p>${l}</p>`).join('');
const judgment = lines(`北京市第一中级人民法院
民事判决书
（2024）京01民终100号
上诉人（原审原告）：甲公司，住所地北京市朝阳区某路1号。
被上诉人（原审被告）：乙公司。
上诉人甲公司因与被上诉人乙公司买卖合同纠纷一案，不服北京市朝阳区人民法院（2023）京0105民初50号民事判决，向本院提起上诉。本院于2024年1月5日立案后，依法组成合议庭审理。本案现已审理终结。
本院认为，一审判决认定事实清楚。
依照《中华人民共和国民事诉讼法》第一百七十七条第一款第一项规定，判决如下：
驳回上诉，维持原判。
二审案件受理费100元，由甲公司负担。
本判决为终审判决。
审判长 李明
二〇二四年三月一日
书记员 王芳`);
const powerOfAttorney = lines(`授权委托书
委托人：甲公司
委托诉讼代理人：张三，北京某律师事务所律师
代理权限：特别授权
委托人：甲公司
2023年5月7日`);
const complaint = lines(`民事起诉状
原告：甲公司，住所地：北京市朝阳区某路1号，法定代表人：王五，职务：董事长，联系电话：010-12345678。
被告：乙公司，住所地：北京市海淀区某路2号。
诉讼请求：
1.判令被告支付货款100000元；
2.本案诉讼费由被告承担。
事实与理由：
双方签订买卖合同，被告未付货款。`);

const folder = join(work, '甲公司诉乙公司买卖合同纠纷');
mkdirSync(folder, { recursive: true });
await writePdf(join(folder, '判决书.pdf'), [judgment]);
await writePdf(join(folder, '授权委托书.pdf'), [powerOfAttorney]);
await writePdf(join(folder, '起诉状.pdf'), [complaint]);

const modelIssues = '争议焦点：货款是否应付〔待确认〕';
const modelLessons = '有效做法：及时固定付款证据';
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-archive-page',
  respond: (request) => {
    const text = JSON.stringify(request.messages ?? []);
    if (!text.includes('结案归档小结')) return null;
    return { content: JSON.stringify({ issues: modelIssues, lessons: modelLessons }) };
  },
});

const { check, finish } = await startBrowser();
let caseId = '';

// The category of one unit row chosen in the step's own list.
async function putRowIn(page, row, itemName) {
  if ((await row.textContent()).includes(itemName)) return;
  await row.getByTestId('archive-file-category').click();
  // The list is long: typing narrows it to the item.
  await page.keyboard.type(itemName);
  await page.locator('.el-select-dropdown__item:visible', { hasText: itemName }).first().click();
  await until(`${await row.getAttribute('data-path')} in ${itemName}`, async () => (await row.textContent()).includes(itemName), 15000);
}
const putIn = (page, relPath, itemName) => putRowIn(page, page.locator(`[data-testid="archive-file"][data-path="${relPath}"]`), itemName);
const unitRow = (page, path, coverage) => page.locator(`[data-testid="archive-file"][data-path="${path}"][data-coverage="${coverage}"]`);

// The wizard reopens on the page its draft was saved on: with a summary,
// 小结与表件; the sorting is one step back.
async function openSummaryStep(page) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-archive').click();
  await page.getByTestId('archive-file').nth(2).or(page.getByTestId('archive-summary-step')).waitFor({ timeout: 60000 });
  if (await page.getByTestId('archive-summary-step').count()) await page.getByTestId('archive-step-sorting').click();
  await page.getByTestId('archive-file').nth(2).waitFor({ timeout: 60000 });
  await putIn(page, '判决书.pdf', '判决书、裁定书、调解书、裁决书');
  await putIn(page, '授权委托书.pdf', '授权委托证明材料');
  await putIn(page, '起诉状.pdf', '起诉状、上诉状或答辩状');
  await page.getByTestId('archive-to-summary').click();
  await page.getByTestId('archive-summary-step').waitFor();
}

const fieldValue = (page, key) => field(page, `archive-field-${key}`).inputValue();

async function draftAndWait(page, button = 'archive-draft') {
  const answered = page.waitForResponse((r) => r.url().includes('/ipc/archive_draft_summary'), { timeout: 120000 });
  await page.getByTestId(button).click();
  const response = await answered;
  assert.ok(response.ok(), `archive_draft_summary: ${await response.text()}`);
  await page.getByTestId(button).and(page.locator(':not(.is-loading)')).waitFor({ timeout: 30000 });
}

await check('the case is imported and reaches 案卷归档 from its page', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-archive').click();
  await page.waitForFunction((id) => location.hash === `#/case/${id}/archive`, caseId);
  await page.getByTestId('archive-file').nth(2).waitFor({ timeout: 60000 });
  const paths = await page.getByTestId('archive-file').evaluateAll((rows) => rows.map((r) => r.dataset.path).sort());
  assert.deepEqual(paths, ['判决书.pdf', '授权委托书.pdf', '起诉状.pdf']);
  assert.deepEqual(problems, []);
});

await check('小结与表件: an empty law firm taken from the export identity; outlines offered for empty paragraphs', async (page, problems) => {
  await openSummaryStep(page);
  await draftAndWait(page);
  // Nothing of this case names our firm.
  assert.equal(await fieldValue(page, 'lawFirm'), '');
  await invoke('save_export_identity', { identity: { firm_name: { mode: 'fill', value: '甲律师事务所' } } });
  await draftAndWait(page);
  assert.equal(await fieldValue(page, 'lawFirm'), '甲律师事务所');

  const paragraph = (key) => page.locator(`[data-testid="archive-text-field"][data-key="${key}"]`);
  assert.equal(await fieldValue(page, 'lessons'), '');
  await paragraph('lessons').getByTestId('archive-field-outline').waitFor();
  assert.equal(await paragraph('archiveNote').getByTestId('archive-field-outline').count(), 0);
  await paragraph('issues').getByTestId('archive-field-outline').click();
  assert.equal(await fieldValue(page, 'issues'), '争议焦点：〔待确认〕\n双方主张及证据：〔待确认〕\n处理结果与评价：〔待确认〕');
  // Once the paragraph holds text the outline is no longer offered; it is the lawyer's.
  assert.equal(await paragraph('issues').getByTestId('archive-field-outline').count(), 0);
  assert.equal(await paragraph('issues').getAttribute('data-edited'), 'true');
  assert.deepEqual(problems, []);
});

await check('小结与表件: the summary with its number, notes kept edits on a new draft', async (page, problems) => {
  await openSummaryStep(page);
  await draftAndWait(page);
  // Every field of the form is shown under its Chinese label, never its key.
  const rows = page.locator('[data-testid="archive-number"], [data-testid="archive-form-field"]');
  const labelled = await rows.evaluateAll((all) => all.map((r) => [r.dataset.key, r.querySelector('.label')?.textContent.trim() ?? '']));
  const shown = labelled.map(([key]) => key);
  // Among them four whose labels this form once fell back to the key for.
  for (const key of ['docket', 'parties', 'stage', 'title'])
    assert.ok(shown.includes(key), `${key} among ${shown}`);
  for (const [key, label] of labelled) assert.match(label, /^[\u4e00-\u9fff（），]+$/, `${key}: ${label}`);
  const number = await fieldValue(page, 'internal_no');
  assert.match(number, /^\d{4}-MS-0001$/);
  // Each number says where it comes from.
  const numberNote = async (key) =>
    (await page.locator(`[data-testid="archive-number"][data-key="${key}"] [data-testid="archive-field-note"]`).textContent()).trim();
  assert.equal(await numberNote('internal_no'), '本机按年度和案件类型顺序生成，同一案件重复生成保持不变，可改。');
  assert.equal(await numberNote('archive_no'), '与律所案件编号共用本机顺序号，不是法院案号，可改。');
  // The draft says what it drew from: the local draft's note, and the
  // materials read or the ones without a recognised text.
  assert.match(await page.getByTestId('archive-ai-note').textContent(), /本地/);
  assert.ok((await fieldValue(page, 'archiveNote')).length > 0, 'the archive note names what the draft could not use');

  await field(page, 'archive-field-issues').fill('律师亲自写的争议焦点');
  await field(page, 'archive-field-lawyer').fill('李四');
  const edited = page.locator('[data-testid="archive-text-field"][data-key="issues"]');
  assert.equal(await edited.getAttribute('data-edited'), 'true');
  await edited.getByTestId('archive-field-edited').waitFor();
  assert.equal(await page.locator('[data-testid="archive-text-field"][data-key="lessons"]').getAttribute('data-edited'), 'false');

  await draftAndWait(page);
  assert.equal(await field(page, 'archive-field-issues').inputValue(), '律师亲自写的争议焦点');
  assert.equal(await fieldValue(page, 'lawyer'), '李四');
  // The same case keeps its number.
  assert.equal(await fieldValue(page, 'internal_no'), number);

  // No model is configured yet: the draft stays local and its note says why.
  await draftAndWait(page, 'archive-draft-ai');
  assert.match(await page.getByTestId('archive-ai-note').textContent(), /模型没有参与起草：当前模型未配置或未激活/);
  assert.equal(await field(page, 'archive-field-issues').inputValue(), '律师亲自写的争议焦点');

  // Saved with the draft: opened again, the wizard is back on this page
  // with the lawyer's edits, still marked as edited.
  await until('the draft saved', async () =>
    (await page.getByTestId('archive-save-state').getAttribute('data-state')) === 'saved' &&
    Number(await page.getByTestId('archive-save-state').getAttribute('data-revision')) > 0, 30000);
  await openRoute(page, info, `/case/${caseId}/archive`);
  await page.getByTestId('archive-summary-step').waitFor({ timeout: 60000 });
  assert.equal(await field(page, 'archive-field-issues').inputValue(), '律师亲自写的争议焦点');
  assert.equal(await fieldValue(page, 'lawyer'), '李四');
  assert.equal(await page.locator('[data-testid="archive-text-field"][data-key="issues"]').getAttribute('data-edited'), 'true');
  assert.deepEqual(problems, []);
});

await check('AI补充小结 through the configured model: lessons from the model, edits kept', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-archive-page');
  await openSummaryStep(page);
  await draftAndWait(page);
  await field(page, 'archive-field-issues').fill('律师亲自写的争议焦点');
  await draftAndWait(page, 'archive-draft-ai');
  assert.equal(await field(page, 'archive-field-lessons').inputValue(), modelLessons);
  assert.equal(await field(page, 'archive-field-issues').inputValue(), '律师亲自写的争议焦点');
  // The model drafted: no note says it did not take part.
  assert.equal(await page.getByTestId('archive-ai-note').count(), 0);
  assert.ok(model.seen.some((r) => r.url.endsWith('/chat/completions') && r.body.includes('结案归档小结')));
  assert.deepEqual(problems, []);
});

await check('the five forms in the viewer; a refused date keeps the form; leaving the step ends the preview', async (page, problems) => {
  await openSummaryStep(page);
  await draftAndWait(page);
  const number = await fieldValue(page, 'internal_no');
  await field(page, 'archive-field-issues').fill('律师亲自写的争议焦点');

  await field(page, 'archive-closed-on').fill('2024/01/02');
  await page.getByTestId('archive-preview-forms').click();
  await page.getByTestId('archive-preview-error').waitFor({ timeout: 60000 });
  assert.equal((await page.getByTestId('archive-preview-error').locator('.el-alert__title').textContent()).trim(),
    '结案日期无效，请修正或留空后预览');
  assert.equal(await field(page, 'archive-closed-on').inputValue(), '2024/01/02');

  await field(page, 'archive-closed-on').fill('2024-03-20');
  const opened = page.waitForResponse((r) => r.url().includes('/ipc/archive_preview_forms'), { timeout: 180000 });
  await page.getByTestId('archive-preview-forms').click();
  const session = await (await opened).json();
  assert.equal(session.documents.length, 5);
  assert.equal(session.documents[0].id, 'cover');
  // Each form is granted to the window under an address of its own on the
  // scheme (the loopback host, without that scheme, reads them by command).
  const urls = session.documents.map((d) => d.previewUrl);
  for (const url of urls) assert.match(url, /^quillmark:\/\/localhost\/material-original\/[0-9a-f-]{36}\/original$/);
  assert.equal(new Set(urls).size, 5);

  const tabs = page.getByTestId('archive-preview-tabs').locator('.el-tabs__item');
  await tabs.nth(4).waitFor({ timeout: 30000 });
  assert.deepEqual((await tabs.allTextContents()).map((t) => t.trim()), session.documents.map((d) => d.title));
  const viewerText = async () => {
    await page.locator('[data-testid="pdf-viewer"] [data-text-ready="true"]').first().waitFor({ timeout: 60000 });
    return (await page.getByTestId('pdf-viewer').locator('.textLayer').allTextContents()).join('').replace(/\s+/g, '');
  };
  // The cover, first, prints the archive number.
  assert.ok((await viewerText()).includes(number), 'the cover shows the archive number');
  // The summary form prints what the lawyer wrote.
  await tabs.filter({ hasText: '办案小结' }).click();
  await until('the summary form is shown', async () => (await viewerText().catch(() => '')).includes('律师亲自写的争议焦点') || null, 60000)
    .catch(async () => assert.fail(`summary text: ${await viewerText()}`));

  // While the step is open the session answers; after leaving it, it is gone.
  const read = (document) => fetch(new URL('ipc/archive_read_form_preview', info.url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ caseId, sessionId: session.sessionId, document }),
  });
  const live = await read('memo');
  assert.ok(live.ok);
  assert.equal((await live.arrayBuffer()).byteLength > 0, true);

  const closed = page.waitForResponse((r) => r.url().includes('/ipc/archive_close_form_preview'), { timeout: 30000 });
  await page.getByTestId('archive-step-sorting').click();
  await closed;
  const gone = await read('memo');
  assert.equal(gone.ok, false);
  assert.match(await gone.text(), /表件预览已失效，请重新预览/);
  // A second close of the same session is no failure.
  await invoke('archive_close_form_preview', { caseId, sessionId: session.sessionId });
  assert.deepEqual(problems, []);
});

await check('整卷预览: the draft of the plan with its contents, closed with the step', async (page, problems) => {
  await openSummaryStep(page);
  await draftAndWait(page);
  await field(page, 'archive-closed-on').fill('');
  await page.getByTestId('archive-to-volume').click();
  await page.getByTestId('archive-volume-step').waitFor();
  const answered = page.waitForResponse((r) => r.url().includes('/ipc/archive_preview_volume'), { timeout: 180000 });
  await page.getByTestId('archive-preview-volume').click();
  const preview = await (await answered).json();
  assert.match(preview.previewUrl, /^quillmark:\/\/localhost\/material-original\/[0-9a-f-]{36}\/original$/);
  await page.getByTestId('archive-volume').or(page.getByTestId('archive-volume-error')).waitFor({ timeout: 180000 });
  if (await page.getByTestId('archive-volume-error').count()) assert.fail(await page.getByTestId('archive-volume-error').textContent());
  assert.equal(Number(await page.getByTestId('archive-volume-pages').textContent()), preview.totalPages);
  assert.ok(preview.totalPages > 3);
  assert.ok((await page.getByTestId('archive-volume-pending').allTextContents()).map((t) => t.trim())
    .includes('结案日期还没填，草稿里的日期按空白处理。'));
  assert.equal(await page.getByTestId('archive-volume-toc-entry').count(), preview.toc.length);
  assert.equal(preview.toc.length, 3);
  // The coverage counts under their seven labels, the gap line when the
  // draft leaves a source out, and a pending entry marked 〔待核验〕.
  const c = preview.coverage;
  assert.deepEqual((await page.getByTestId('archive-volume-coverage').locator('li').allTextContents()).map((t) => t.trim()),
    [['扫描', c.rawSources], ['计划涵盖', c.plannedSources], ['原件合入', c.originalSources], ['文字重排', c.reflowedSources],
      ['占位待补', c.placeholderSources], ['待核验附区', c.pendingSources], ['未入卷', c.excludedSources]]
      .map(([label, n]) => `${label} ${n} 份`));
  assert.equal(await page.getByTestId('archive-volume-incomplete').count(), c.draftComplete ? 0 : 1);
  if (!c.draftComplete) assert.equal((await page.getByTestId('archive-volume-incomplete').textContent()).trim(), '草稿尚未覆盖全部来源（见下列缺口）');
  const entries = (await page.getByTestId('archive-volume-toc-entry').allTextContents()).map((t) => t.trim());
  preview.toc.forEach((t, i) => assert.equal(entries[i], `${t.pending ? '〔待核验〕' : ''}${t.label} · 第 ${t.startPage} 页`));

  const ipc = (name, body) => fetch(new URL(`ipc/${name}`, info.url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ caseId, ...body }),
  });
  const pageZero = await ipc('archive_render_volume_preview_page', { sessionId: preview.sessionId, page: 0, targetWidth: 100 });
  assert.equal(pageZero.ok, false);
  assert.match(await pageZero.text(), /页码无效。/);
  // A narrow width is raised to 320 pixels: 39 dpi, an A4 page 322 wide.
  const narrow = await ipc('archive_render_volume_preview_page', { sessionId: preview.sessionId, page: 1, targetWidth: 100 });
  assert.ok(narrow.ok);
  const png = Buffer.from(await narrow.json());
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.equal(png.readUInt32BE(16), Math.round((595.276 * 39) / 72));

  // The page pictures the program draws: the first at once, then the next.
  const picture = page.getByTestId('archive-volume-page-image');
  await picture.waitFor({ timeout: 60000 });
  const drawn = () => picture.evaluate((img) => (img.complete ? img.naturalWidth : 0));
  await until('the first page is drawn', async () => (await drawn()) > 0, 30000);
  assert.ok(Math.abs((await drawn()) - 800) < 10, `width ${await drawn()}`);
  const first = await picture.getAttribute('src');
  await page.getByTestId('archive-volume-page-next').click();
  await until('the second page is drawn', async () =>
    (await page.getByTestId('archive-volume-page-number').textContent()).includes(`第 2 / ${preview.totalPages} 页`)
    && (await picture.getAttribute('src')) !== first && (await drawn()) > 0, 30000);
  assert.equal(await page.getByTestId('archive-volume-page-error').count(), 0);
  assert.ok((await ipc('archive_read_volume_preview', { sessionId: preview.sessionId })).ok);

  // Leaving the step closes the draft; its session is gone.
  const closed = page.waitForResponse((r) => r.url().includes('/ipc/archive_close_volume_preview'), { timeout: 30000 });
  await page.getByTestId('archive-step-summary').click();
  await closed;
  const gone = await ipc('archive_read_volume_preview', { sessionId: preview.sessionId });
  assert.equal(gone.ok, false);
  assert.match(await gone.text(), /整卷预览已失效，请重新预览/);
  assert.deepEqual(problems, []);
});

// A 10-page evidence file joins the materials: its first three pages are the
// complaint bound again, the rest is left out of the volume with a reason.
await check('材料分拣: pages 4–10 of a PDF left out with their reason', async (page, problems) => {
  await writePdf(join(folder, '证据.pdf'), Array.from({ length: 10 }, (_, i) => lines(`第${i + 1}页 编号${4200 + i}`)));
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-archive').click();
  await page.getByTestId('archive-file').nth(3).or(page.getByTestId('archive-summary-step')).waitFor({ timeout: 60000 });
  if (await page.getByTestId('archive-summary-step').count()) await page.getByTestId('archive-step-sorting').click();
  await unitRow(page, '证据.pdf', '整份').waitFor({ timeout: 60000 });
  const revision = async () => Number(await page.getByTestId('archive-save-state').getAttribute('data-revision'));
  const before = await revision();
  await unitRow(page, '证据.pdf', '整份').getByTestId('archive-unit-open').click();
  await until('the pages counted', async () => (await page.getByTestId('archive-pages-count').count()) > 0, 30000);
  const spans = page.locator('input[data-testid="archive-split-spans"], [data-testid="archive-split-spans"] input').first();
  await spans.fill('4-10');
  await page.getByTestId('archive-split').click();
  await unitRow(page, '证据.pdf', '第 4–10 页').waitFor({ timeout: 15000 });
  await putRowIn(page, unitRow(page, '证据.pdf', '第 1–3 页'), '起诉状、上诉状或答辩状');
  const left = unitRow(page, '证据.pdf', '第 4–10 页');
  await putRowIn(page, left, '不入卷');
  await left.locator('input[data-testid="archive-unit-exclusion"], [data-testid="archive-unit-exclusion"] input').first().fill('与本案无关的往来函件');
  await until('the reason taken', async () => (await left.getByTestId('archive-unit-exclusion-missing').count()) === 0, 15000);
  await until('the draft saved', async () =>
    (await revision()) > before && (await page.getByTestId('archive-save-state').getAttribute('data-state')) === 'saved', 30000);
  assert.deepEqual(problems, []);
});

await check('出卷: what blocks the pack, then the volume beside the materials', async (page, problems) => {
  await openSummaryStep(page);
  await draftAndWait(page);
  await field(page, 'archive-field-issues').fill('争点：货款是否应付');
  await field(page, 'archive-field-lessons').fill('及时固定付款证据');
  await field(page, 'archive-closed-on').fill('2024-03-20');
  await page.getByTestId('archive-to-pack').click();
  await page.getByTestId('archive-pack-step').waitFor();
  const contract = page.locator('[data-testid="archive-missing"][data-code="lt_4"]');
  await contract.waitFor();

  await page.getByTestId('archive-preflight').click();
  await page.getByTestId('archive-preflight-finding').first().waitFor({ timeout: 60000 });
  assert.deepEqual((await page.getByTestId('archive-preflight-finding').allTextContents()).map((t) => t.trim()),
    ['委托合同、风险告知书：材料缺失，请补充材料或填写缺失原因。']);

  await field(page, 'archive-missing-reason-lt_4').fill('口头委托，未签书面合同');
  await page.getByTestId('archive-preflight').click();
  await page.getByTestId('archive-preflight-clear').waitFor({ timeout: 60000 });

  const packed = page.waitForRequest((r) => new URL(r.url()).pathname === '/ipc/archive_pack', { timeout: 60000 });
  await page.getByTestId('archive-pack').click();
  // The pages left out go with the request as their own span, reason and digest.
  const sent = (await packed).postDataJSON().request;
  // The reason for the item without material goes as a list entry of its code.
  assert.deepEqual(sent.excludeReasons, [{ code: 'lt_4', reason: '口头委托，未签书面合同' }]);
  assert.deepEqual(sent.excludedPageSpans.map(({ relPath, start, end, reason }) => ({ relPath, start, end, reason })),
    [{ relPath: '证据.pdf', start: 4, end: 10, reason: '与本案无关的往来函件' }]);
  assert.match(sent.excludedPageSpans[0].contentSha256, /^[0-9a-f]{64}$/);
  await page.getByTestId('archive-pack-progress').or(page.getByTestId('archive-pack-outcome')).waitFor({ timeout: 60000 });
  if (await page.getByTestId('archive-pack-progress').count()) {
    assert.match(await page.getByTestId('archive-pack-progress').textContent(), /正在/);
  }
  await page.getByTestId('archive-pack-outcome').or(page.getByTestId('archive-pack-error')).waitFor({ timeout: 180000 });
  if (await page.getByTestId('archive-pack-error').count()) {
    assert.fail(await page.getByTestId('archive-pack-error').textContent());
  }
  const out = (await page.getByTestId('archive-pack-folder').textContent()).trim();
  assert.equal(dirname(out), join(realpathSync(folder), '卷宗装订'));
  assert.ok(existsSync(join(out, '完整卷宗.pdf')), out);
  assert.ok(existsSync(join(out, 'manifest.json')));
  // Of the evidence file only its first three pages are bound.
  const manifest = JSON.parse(readFileSync(join(out, 'manifest.json'), 'utf8'));
  const evidence = manifest.files.flatMap((f) => f.sources).filter((src) => src.relPath === '证据.pdf');
  assert.deepEqual(evidence.map((src) => src.originalPages), [[1, 3]]);
  assert.ok(Number(await page.getByTestId('archive-pack-pages').textContent()) > 3);
  // The folder is handed to the file manager, or the command's refusal shows
  // where no desktop answers.
  await page.getByTestId('archive-pack-reveal').click();
  await page.getByTestId('archive-pack-reveal-note').waitFor({ timeout: 15000 });
  assert.match((await page.getByTestId('archive-pack-reveal-note').textContent()).trim(),
    /^(已在文件管理器中显示卷宗文件夹。|未能在文件管理器中显示卷宗文件夹：.+)$/);
  assert.deepEqual(problems, []);
});

await model.close?.();
await finish();
