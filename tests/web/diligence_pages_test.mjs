// 尽调 against the real program on a fresh home: a project opened from the
// create dialog (a blank name refused with the page's words, the typed
// input kept, the padded name trimmed), its data room indexed by the real
// worker into one card per material, the filter chips with their counts, the stop of a finished index refused,
// the correction of a card (locked, the project revision one up; a field
// emptied refused, nothing written; its subject offered as a filter), a duplicate mark set and
// dismissed, the skip and restore of a material that could not be read, the
// preview of a material's text, the profile editor, a document of the
// project's workspace and the jump to one card, and a rescan that counts
// the added file and queues a new round; the report outline with its
// section angles set, refused, taken over from the review focus and cleared,
// and the opening of the project's agent session; beside the page that
// agent's turn on our runtime against the stand-in model, its tools'
// receipts, a fact draft it saves shown in the outline, the card of a
// material search and the manual-lookup card with
// the official site's link and the check for new materials, and the
// conversation read back when the session is opened again. The workbench
// items of the project listed on its page, and the project archived from
// the list after a confirmation that says it cannot be undone.
//
//   node diligence_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder,
//   QM_SEED_WORKBENCH_ITEM: the fixture program that puts a document into a workspace,
//   QM_AGENT_RUNTIME: our agent runtime, built beside the program)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, until, useOurBox } from './harness.mjs';

// The agent's turns run on our runtime: without it built, say so at once
// rather than as a turn that never starts.
const runtimeFile = process.env.QM_AGENT_RUNTIME;
if (!runtimeFile || !existsSync(runtimeFile)) {
  console.error(`diligence_pages_test: our agent runtime is not built (${runtimeFile ?? 'QM_AGENT_RUNTIME unset'}); build the agent_runtime target`);
  process.exit(1);
}
const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司数据室');
mkdirSync(folder, { recursive: true });
const licence = '营业执照：甲公司，统一社会信用代码 91310000000000000X，注册资本一千万元。';
writeFileSync(join(folder, '营业执照.txt'), licence);
writeFileSync(join(folder, '公司章程.txt'), '公司章程：股东会是公司的权力机构，董事会对股东会负责。');
writeFileSync(join(folder, '采购合同.txt'), '甲公司与乙公司签订采购合同，约定采购金额为人民币五百万元。');
// A PDF that cannot be opened.
writeFileSync(join(folder, '损坏的审计报告.pdf'), '%PDF-1.7\nthis is not a pdf body at all\n');
const materialCount = 4;

// The agent's model: asks for the manual lookup, then a search of the
// materials, saves a section's fact draft, then asks for the playbook naming
// the project, then answers.
const agentCalls = [
  { id: 'call-lookup', name: 'request_manual_lookup', arguments: JSON.stringify({ site_key: 'gsxt', subject: '甲公司', items: ['股东及出资', '变更记录'] }) },
  { id: 'call-search', name: 'search_case_docs', arguments: JSON.stringify({ query: '合同' }) },
  { id: 'call-draft', name: 'save_diligence_section_draft', arguments: JSON.stringify({ node_key: 'incorporation.s01', kind: 'fact', content: '甲公司成立于2015年，注册资本一千万元。' }) },
];
// Asked once the project exists: the playbook with the project's own id, which the tool does not take.
const playbookCall = () => ({ id: 'call-playbook', name: 'read_diligence_playbook', arguments: JSON.stringify({ case_id: projectId }) });
const model = await startFakeModelServer({
  key: 'sk-diligence-page',
  respond: (request) => {
    const messages = request.messages ?? [];
    const lastUser = messages.map((m) => m.role).lastIndexOf('user');
    const answered = messages.slice(lastUser + 1).filter((m) => m.role === 'tool').length;
    if (!JSON.stringify(messages[lastUser] ?? {}).includes('核对甲公司的登记信息')) return { content: '好的。' };
    if (answered < agentCalls.length) return { toolCalls: [agentCalls[answered]] };
    if (answered === agentCalls.length) return { toolCalls: [playbookCall()] };
    return { content: '已请你到国家企业信用信息公示系统手动查。' };
  },
});

const { check, finish } = await startBrowser();
let projectId = '';

await check('尽调: the create dialog refuses a blank name and opens the project', async (page, problems) => {
  await useOurBox(page, info);
  await openRoute(page, info, '/diligence');
  await page.getByTestId('diligence-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('diligence-new').click();
  await field(page, 'create-target').fill('   ');
  await field(page, 'create-folder').fill(folder);
  await page.getByTestId('create-submit').click();
  await page.getByTestId('create-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('create-error').textContent(), /目标公司名称不能为空/);
  assert.equal(await field(page, 'create-folder').inputValue(), folder, 'the form keeps the folder');

  await field(page, 'create-target').fill('  甲公司  ');
  await page.getByTestId('create-submit').click();
  await page.getByTestId('diligence-project').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('project-target').textContent()).trim(), '甲公司');
  projectId = page.url().split('/diligence/')[1];
  assert.ok(projectId);
  const listed = await invoke('list_diligence_projects_v5', { includeArchived: false });
  assert.equal(listed.length, 1);
  assert.equal(listed[0].targetName, '甲公司');
  assert.deepEqual(problems, []);
});

await check('尽调: the index runs to its cards, the copies count as a duplicate', async (page, problems) => {
  await until('the index finished', async () => {
    const d = await invoke('get_diligence_project_v5', { projectId });
    return ['succeeded', 'partial', 'failed'].includes(d.processing.state);
  }, 180000);
  await openRoute(page, info, `/diligence/${projectId}`);
  await until('a card per material', async () => (await page.getByTestId('card').count()) === materialCount, 30000);
  assert.equal((await page.getByTestId('cards-total').textContent()).trim(), `${materialCount} 份`);
  assert.equal(await page.getByTestId('chip-duplicateOnly').getAttribute('data-count'), '0');
  // A finished index cannot be stopped.
  assert.equal(await page.getByTestId('processing-stop').isDisabled(), true);
  await assert.rejects(invoke('cancel_diligence_processing_v5', { projectId }), /terminal task cannot transition/);

  // The 部分读取 chip narrows the list to what its count says.
  const partial = await page.getByTestId('chip-partialOnly').getAttribute('data-count');
  await page.getByTestId('chip-partialOnly').click();
  await until('the partial cards', async () => String(await page.getByTestId('card').count()) === partial, 30000);
  assert.deepEqual(problems, []);
});

const cardOf = (page, path) => page.locator(`[data-testid="card"][data-path="${path}"]`);
const pick = async (page, testId, label) => {
  await page.getByTestId(testId).click();
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: label }).first().click();
};

await check('尽调: a corrected card is locked, a blank field refused, a duplicate mark is set and dismissed', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  const contract = cardOf(page, '采购合同.txt');
  await contract.waitFor({ timeout: 30000 });
  const before = (await invoke('get_diligence_project_v5', { projectId })).project.revision;

  // A correction cannot clear a field: the refusal in the page's words, nothing written.
  await contract.getByTestId('card-edit').click();
  await field(contract, 'edit-summary').fill('   ');
  await contract.getByTestId('edit-save').click();
  await contract.getByTestId('card-edit-error').waitFor({ timeout: 30000 });
  assert.match(await contract.getByTestId('card-edit-error').textContent(), /各项不能只填空格/);
  assert.equal(await field(contract, 'edit-summary').inputValue(), '   ', 'the form keeps what was typed');
  assert.equal((await invoke('get_diligence_project_v5', { projectId })).project.revision, before);
  await contract.getByTestId('edit-cancel').click();

  // Importance only: the card is locked, the project one revision up.
  await contract.getByTestId('card-edit').click();
  await contract.getByTestId('edit-importance-high').click();
  await contract.getByTestId('edit-save').click();
  await contract.getByTestId('card-locked').waitFor({ timeout: 30000 });
  assert.equal((await contract.getByTestId('card-importance').textContent()).trim(), '重要');
  assert.equal((await invoke('get_diligence_project_v5', { projectId })).project.revision, before + 1);

  // A subject given by the correction is offered, with its count, as a filter.
  await contract.getByTestId('card-edit').click();
  await field(contract, 'edit-subject').fill('乙公司');
  await contract.getByTestId('edit-save').click();
  await until('the subject filter offers it', async () => !(await page.getByTestId('filter-subject').locator('.is-disabled').count()), 30000);
  await pick(page, 'filter-subject', '乙公司 1');
  await until('one card of that subject', async () => (await page.getByTestId('card').count()) === 1, 30000);
  assert.equal(await page.getByTestId('card').getAttribute('data-path'), '采购合同.txt');
  await openRoute(page, info, `/diligence/${projectId}`);
  await until('every card again', async () => (await page.getByTestId('card').count()) === materialCount, 30000);

  // The articles marked a copy of the licence, then the mark dismissed.
  const articles = cardOf(page, '公司章程.txt');
  await articles.getByTestId('card-edit').click();
  await pick(page, 'edit-duplicate', '营业执照.txt');
  await articles.getByTestId('edit-save').click();
  await articles.getByTestId('card-dismiss').waitFor({ timeout: 30000 });
  await until('the duplicate chip counts it', async () =>
    Number(await page.getByTestId('chip-duplicateOnly').getAttribute('data-count')) >= 1, 30000);
  await articles.getByTestId('card-dismiss').click();
  await until('the mark is gone', async () => (await articles.getByTestId('card-dismiss').count()) === 0, 30000);
  assert.equal(await page.getByTestId('action-note').textContent(), '已取消重复标记');
  const listed = await invoke('list_diligence_index_cards_v5', { input: { projectId, duplicateOnly: true } });
  assert.equal(listed.total, 0);
  assert.deepEqual(problems, []);
});

await check('尽调: a material that could not be read is skipped and restored', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  const broken = cardOf(page, '损坏的审计报告.pdf');
  await broken.waitFor({ timeout: 30000 });
  assert.equal(await broken.getAttribute('data-status'), 'failed');
  await broken.getByTestId('card-skip').click();
  await broken.getByTestId('card-restore').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('action-note').textContent(), '已跳过 1 份材料');
  assert.equal(await page.getByTestId('chip-skippedOnly').getAttribute('data-count'), '1');

  // The refusals of the skip, word for word.
  const skip = (input) => invoke('skip_diligence_unread_materials_v5', { input: { projectId, ...input } });
  await assert.rejects(skip({ relativePaths: Array.from({ length: 801 }, (_, i) => `${i}.pdf`) }), /一次最多跳过 800 份/);
  await assert.rejects(skip({ relativePaths: ['a/../b'] }), /材料路径无效/);
  await assert.rejects(skip({ relativePaths: ['不存在.pdf'] }), /没有找到这份没读出来的材料/);
  await assert.rejects(
    invoke('restore_diligence_skipped_material_v5', { input: { projectId, relativePath: '营业执照.txt' } }),
    /这份材料不在已跳过清单里/,
  );

  await broken.getByTestId('card-restore').click();
  await broken.getByTestId('card-skip').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('action-note').textContent(), '已恢复到没读出来的材料');
  assert.equal(await page.getByTestId('chip-skippedOnly').getAttribute('data-count'), '0');
  assert.deepEqual(problems, []);
});

await check('尽调: the preview shows a material, the profile editor saves and refuses, a document and a card are opened from a link', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  const licenceCard = cardOf(page, '营业执照.txt');
  await licenceCard.waitFor({ timeout: 30000 });
  await licenceCard.getByTestId('card-preview').click();
  await page.getByTestId('preview').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('preview-name').textContent()).trim(), '营业执照.txt');
  await until('the recognised text', async () =>
    /统一社会信用代码/.test(await page.getByTestId('material-text').textContent().catch(() => '')), 30000);

  // The profile: a base date and a focus saved; a name over 80 characters refused, the form kept.
  await page.getByTestId('profile-edit').click();
  await field(page, 'profile-base-date').fill('2026-12-31');
  await field(page, 'profile-focus').fill('  股权结构与重大合同  ');
  await page.getByTestId('profile-save').click();
  await page.getByTestId('project-profile').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('project-profile').textContent(), /基准日：2026-12-31.*审查重点：股权结构与重大合同/s);
  await page.getByTestId('profile-edit').click();
  await field(page, 'profile-target').fill('甲'.repeat(81));
  await page.getByTestId('profile-save').click();
  await page.getByTestId('profile-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('profile-error').textContent(), /不超过 80 字/);
  assert.equal((await page.getByTestId('project-target').textContent()).trim(), '甲公司');
  const saved = (await invoke('get_diligence_project_v5', { projectId })).project;
  assert.equal(saved.reviewFocus, '股权结构与重大合同');
  await assert.rejects(
    invoke('update_diligence_profile_v5', { input: { projectId, expectedRevision: saved.revision, tsSummary: 'x' } }),
    /unknown field `tsSummary`/,
  );

  // A document of the project's workspace, opened from its link.
  const documentId = execFileSync(
    process.env.QM_SEED_WORKBENCH_ITEM,
    [info.dataRoot, saved.workspaceId, 'document', '尽调备忘', '\n# 尽调备忘\n\n甲公司注册资本一千万元。\n'],
    { encoding: 'utf8' },
  ).trim();
  await openRoute(page, info, `/diligence/${projectId}?artifact=${documentId}`);
  await page.getByTestId('artifact-body').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('artifact-title').textContent()).trim(), '尽调备忘');
  assert.match(await page.getByTestId('artifact-body').textContent(), /注册资本一千万元/);
  await openRoute(page, info, `/diligence/${projectId}?artifact=no-such-document`);
  await page.getByTestId('artifact-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('artifact-error').textContent(), /没有找到这份文稿/);

  // What the project's workbench holds: the document listed as one of its
  // items, opened from the list, the page's list the command's.
  await openRoute(page, info, `/diligence/${projectId}`);
  const listed = page.locator(`[data-testid="project-item"][data-id="${documentId}"]`);
  await listed.waitFor({ timeout: 30000 });
  assert.equal(await listed.getAttribute('data-kind'), 'artifact');
  const items = await invoke('list_diligence_project_items_v5', { caseId: projectId });
  assert.deepEqual(Object.keys(items.find((i) => i.id === documentId)).sort(), ['id', 'kind', 'title']);
  assert.deepEqual(await page.getByTestId('project-item').evaluateAll((rows) => rows.map((r) => r.dataset.id)), items.map((i) => i.id));
  assert.equal((await page.getByTestId('project-items-total').textContent()).trim(), `${items.length} 项`);
  await listed.getByTestId('project-item-open').click();
  await until('the listed document opened', async () =>
    ((await page.getByTestId('artifact-title').textContent().catch(() => '')) ?? '').trim() === '尽调备忘', 30000);
  assert.match(await page.getByTestId('artifact-body').textContent(), /注册资本一千万元/);

  // The jump to one card marks it on its page.
  const link = await licenceCard.getAttribute('data-link');
  await openRoute(page, info, `/diligence/${projectId}?link=${link}`);
  await page.locator('[data-testid="card"][data-located="true"]').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('[data-testid="card"][data-located="true"]').getAttribute('data-path'), '营业执照.txt');
  assert.deepEqual(problems, []);
});

await check('尽调: the report outline, its section angles and the opening of the agent', async (page, problems) => {
  await openRoute(page, info, `/diligence/${projectId}`);
  await page.getByTestId('report-stats').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('report-stats').textContent(), /可写 84 节，已写事实稿 0 节/);
  assert.equal(await page.getByTestId('report-section').count(), 84);
  const section = (key) => page.locator(`[data-testid="report-section"][data-key="${key}"]`);
  const first = section('incorporation.s01');
  assert.match(await first.getByTestId('section-drafts').textContent(), /事实稿未写/);

  // A bare label is no angle; a real one is kept, shown and cleared again.
  await first.getByTestId('angle-edit').click();
  await field(first, 'angle-text').fill('法律评价');
  await first.getByTestId('angle-save').click();
  await first.getByTestId('angle-error').waitFor({ timeout: 30000 });
  assert.match(await first.getByTestId('angle-error').textContent(), /评价角度太短/);
  await field(first, 'angle-text').fill('重点核查历次出资是否实缴到位');
  await first.getByTestId('angle-save').click();
  await first.getByTestId('section-angle').waitFor({ timeout: 30000 });
  assert.match(await first.getByTestId('section-angle').textContent(), /重点核查历次出资是否实缴到位/);
  // The review focus of the profile taken over by another section.
  const second = section('incorporation.s02');
  await second.getByTestId('angle-adopt').click();
  await second.getByTestId('section-angle').waitFor({ timeout: 30000 });
  assert.match(await second.getByTestId('section-angle').textContent(), /股权结构与重大合同/);
  let angles = await invoke('list_diligence_section_angles_v5', { caseId: projectId });
  assert.deepEqual(angles.map((a) => [a.nodeKey, a.source]).sort(), [['incorporation.s01', 'lawyer'], ['incorporation.s02', 'review_focus']]);
  await first.getByTestId('angle-clear').click();
  await until('the angle cleared', async () => (await first.getByTestId('section-angle').count()) === 0, 30000);
  angles = await invoke('list_diligence_section_angles_v5', { caseId: projectId });
  assert.deepEqual(angles.map((a) => a.nodeKey), ['incorporation.s02']);

  // The agent's session opens on the project's folder; every opening is the same session.
  await page.getByTestId('agent-open').click();
  await page.getByTestId('agent-note').waitFor({ timeout: 30000 });
  assert.ok((await page.getByTestId('agent-note').textContent()).includes(`工作目录：${realpathSync(folder)}`));
  const opened = await page.getByTestId('agent-note').getAttribute('data-session');
  await page.getByTestId('agent-open').click();
  await until('the same session again', async () =>
    (await page.getByTestId('agent-note').getAttribute('data-session')) === opened, 30000);
  const again = await invoke('start_diligence_session_v5', { caseId: ` ${projectId} ` });
  assert.equal(again.session.id, opened);
  assert.equal(again.caseId, projectId);
  assert.equal(again.session.cwdPath, realpathSync(folder));
  assert.deepEqual(problems, []);
});

await check('尽调: a rescan counts the added file and the unread one and queues a round', async (page, problems) => {
  writeFileSync(join(folder, '股东名册.txt'), '股东名册：张三持股百分之六十，李四持股百分之四十。');
  await openRoute(page, info, `/diligence/${projectId}`);
  await page.getByTestId('processing-rescan').waitFor({ timeout: 30000 });
  await page.getByTestId('processing-rescan').click();
  await page.getByTestId('action-note').waitFor({ timeout: 60000 });
  // The PDF that could not be read has no card that counts as indexed, so it counts as added again.
  assert.match(await page.getByTestId('action-note').textContent(), /重新扫描完成：新增 2 份，修改 0 份，删除 0 份，未变 3 份/);
  await until('the fourth card', async () => {
    await openRoute(page, info, `/diligence/${projectId}`);
    await page.getByTestId('cards').waitFor({ timeout: 30000 });
    return (await page.getByTestId('card').count()) === materialCount + 1;
  }, 180000);
  assert.deepEqual(problems, []);
});

await check('尽调: the agent beside the page runs a turn; its receipts, a search card, the manual-lookup card and a saved draft', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-diligence-page');
  await openRoute(page, info, `/diligence/${projectId}`);
  const panel = page.getByTestId('agent-panel');
  await panel.getByTestId('agent-open').click();
  await panel.getByTestId('agent-input').waitFor({ timeout: 30000 });
  // Without the risk statement confirmed nothing is sent and the words stay.
  await field(panel, 'agent-input').fill('核对甲公司的登记信息');
  await panel.getByTestId('agent-send').click();
  await panel.getByTestId('agent-error').waitFor({ timeout: 30000 });
  assert.match(await panel.getByTestId('agent-error').textContent(), /请先确认风险/);
  assert.equal(await field(panel, 'agent-input').inputValue(), '核对甲公司的登记信息');
  const facts = await invoke('independent_pi_bootstrap');
  await invoke('independent_pi_acknowledge_risk', { ack: { app_version: facts.appVersion, revision: facts.ackRevision, acknowledged_at: new Date().toISOString() } });

  await panel.getByTestId('agent-send').click();
  await until('the answer', async () =>
    /已请你到国家企业信用信息公示系统手动查/.test((await panel.getByTestId('agent-assistant').last().textContent().catch(() => '')) ?? ''), 180000);
  await panel.getByTestId('agent-send').waitFor({ timeout: 30000 });
  const receipt = (tool) => panel.locator(`[data-testid="agent-receipt"][data-tool="${tool}"]`);
  await until('every receipt settled', async () =>
    (await panel.locator('[data-testid="agent-receipt"][data-state="running"]').count()) === 0 &&
    (await receipt('search_case_docs').getByTestId('receipt-card').count()) === 1, 30000);

  // The manual-lookup card: the site from the program's own list, the items to tick, the link out.
  const lookup = receipt('request_manual_lookup');
  assert.equal(await lookup.getAttribute('data-state'), 'ok');
  assert.equal((await lookup.getByTestId('lookup-site').textContent()).trim(), '国家企业信用信息公示系统');
  assert.match(await lookup.getByTestId('lookup-subject').textContent(), /查询对象：甲公司/);
  assert.deepEqual((await lookup.getByTestId('lookup-item').allTextContents()).map((t) => t.trim()), ['股东及出资', '变更记录']);
  assert.equal(await lookup.getByTestId('lookup-link').getAttribute('href'), 'https://www.gsxt.gov.cn/');
  await lookup.getByTestId('lookup-item').first().click();
  assert.equal(await lookup.locator('input[type="checkbox"]').first().isChecked(), true);
  // The search's card names the contract; the playbook asked with a case id is refused.
  assert.match(await receipt('search_case_docs').getByTestId('receipt-card').textContent(), /命中 \d+ 份材料：.*采购合同/);
  const refused = receipt('read_diligence_playbook');
  assert.equal(await refused.getAttribute('data-state'), 'error');
  assert.match(await refused.getByTestId('receipt-preview').textContent(), /尽调工具已绑定当前项目，不接受另传案件。/);
  assert.equal(await refused.getByTestId('receipt-card').count(), 0);

  // The saved fact draft shows in the report outline at once.
  assert.equal(await receipt('save_diligence_section_draft').getAttribute('data-state'), 'ok');
  const drafted = page.locator('[data-testid="report-section"][data-key="incorporation.s01"]');
  // The number is the draft document's revision.
  await until('the draft in the outline', async () => /事实稿第\d+版/.test(await drafted.getByTestId('section-drafts').textContent()), 30000);
  assert.match(await page.getByTestId('report-stats').textContent(), /已写事实稿 1 节/);

  // The evidence put into the folder is found by the card's check.
  writeFileSync(join(folder, '公示系统截图说明.txt'), '国家企业信用信息公示系统查询结果：甲公司登记状态为存续。');
  await lookup.getByTestId('lookup-check').click();
  await until('the rescan', async () =>
    /重新扫描完成：新增 [1-9]/.test((await page.getByTestId('action-note').textContent().catch(() => '')) ?? ''), 60000);

  // Opened again, the same session reads its conversation back.
  const session = await panel.getByTestId('agent-note').getAttribute('data-session');
  await openRoute(page, info, `/diligence/${projectId}`);
  const again = page.getByTestId('agent-panel');
  await again.getByTestId('agent-open').click();
  await again.getByTestId('agent-note').waitFor({ timeout: 30000 });
  assert.equal(await again.getByTestId('agent-note').getAttribute('data-session'), session);
  await until('the conversation read back', async () =>
    (await again.getByTestId('agent-user').allTextContents()).some((t) => t.includes('核对甲公司的登记信息')), 30000);
  assert.deepEqual(problems.filter((p) => !/请先确认风险/.test(p)), []);
});

await check('尽调: a project archived from the list leaves the active list, shows under 含已归档, and its items are refused', async (page, problems) => {
  await openRoute(page, info, '/diligence');
  const row = page.locator(`[data-testid="diligence-row"][data-id="${projectId}"]`);
  await row.waitFor({ timeout: 30000 });
  const before = (await invoke('get_diligence_project_v5', { projectId })).project;
  // The confirmation says there is no way back; declining changes nothing.
  await row.getByTestId('diligence-archive').click();
  const box = page.locator('.el-message-box');
  await box.waitFor({ timeout: 30000 });
  assert.match(await box.textContent(), /归档无法撤销/);
  await box.getByRole('button', { name: '不归档' }).click();
  await box.waitFor({ state: 'hidden', timeout: 30000 });
  assert.equal((await invoke('get_diligence_project_v5', { projectId })).project.archivedAt, null);

  await row.getByTestId('diligence-archive').click();
  await box.waitFor({ timeout: 30000 });
  await box.getByRole('button', { name: '归档', exact: true }).click();
  await row.waitFor({ state: 'detached', timeout: 30000 });
  const after = (await invoke('get_diligence_project_v5', { projectId })).project;
  assert.equal(after.revision, before.revision + 1);
  assert.equal(after.archivedAt, after.updatedAt);
  assert.ok(!(await invoke('list_diligence_projects_v5', { includeArchived: false })).some((p) => p.projectId === projectId));

  await page.getByTestId('diligence-archived').click();
  await row.waitFor({ timeout: 30000 });
  assert.equal((await row.getByTestId('diligence-row-archived').textContent()).trim(), '已归档');
  assert.equal(await row.getByTestId('diligence-archive').count(), 0);

  // An archived project keeps its page; its workbench items are refused in the command's words.
  await openRoute(page, info, `/diligence/${projectId}`);
  await page.getByTestId('project-items-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('project-items-error').textContent(), /这个尽调项目已归档，不能继续操作。/);
  assert.deepEqual(problems.filter((p) => !/已归档/.test(p)), []);
});

await finish();
