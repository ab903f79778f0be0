// The workbench's folders, documents and transcript against the real
// program, on an imported case's workbench: a folder made (a refused name
// shown with the command's text and kept), a document moved into it; a
// child folder renamed, a folder not offered a move into its own child, and
// its delete moving its content up; a document that a small fixture program
// (QM_SEED_WORKBENCH_ITEM) files, edited and saved, then saved again from a
// second page still on the old version, which keeps the typing as a
// candidate shown beside the document until it is merged; a passage of the
// editor rewritten by the stand-in model and put in place only when taken;
// and a turn run through our runtime whose tool call shows in the stored
// transcript's trace, the live overlay showing while it runs, the answer
// kept as a document, and the conversation switcher changing the
// transcript shown.
//
//   node workbench_document_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
if (!seedProgram) {
  console.error('workbench_document_pages_test: QM_SEED_WORKBENCH_ITEM names no fixture program');
  process.exit(2);
}
const seed = (workspace, kind, title, body) =>
  execFileSync(seedProgram, [info.dataRoot, workspace, kind, title, body], { encoding: 'utf8' }).trim();

const folder = join(work, '冯十二诉陈十三借款合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '借条.txt'), '今借到冯十二人民币八万元，陈十三，二〇二四年三月一日。');

const textOf = (messages) =>
  (messages ?? []).map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content ?? ''))).join('\n');
// The model rewrites a passage (fenced, as models like to), and answers a
// workbench turn after one tool call, the answer a few seconds late so the
// run can be seen going.
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-doc-page',
  respond: (request) => {
    const all = textOf(request.messages);
    if (all.includes('【需要改写的这一段')) return { content: '```markdown\n被告应当依约偿还借款本金八万元。\n```' };
    if (!all.includes('[Host 当前模型能力]')) return null;
    const toolAnswered = (request.messages ?? []).some((m) => m.role === 'tool');
    if (!toolAnswered) return { toolCalls: [{ id: 'call-1', name: 'search_case_docs', arguments: JSON.stringify({ query: '借条' }) }] };
    return { content: '借条载明出具日期为二〇二四年三月一日。', delayMs: 4000 };
  },
});

const { check, finish } = await startBrowser();

let workspaceId = '';
let documentId = '';
const entry = (page, title) => page.getByTestId('folder-entry').filter({ hasText: title });
async function pick(page, testId, label) {
  await page.getByTestId(testId).click();
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: label }).first().click();
}
async function confirmBox(page) {
  await page.locator('.el-message-box__btns .el-button--primary').click();
}

await check('文件夹: a folder is made (a refused name kept with its reason) and a document moved into it', async (page, problems) => {
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  documentId = seed(workspaceId, 'document', '代理词', '# 代理词\n\n被告应当还款。');
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await entry(page, '代理词').waitFor({ timeout: 30000 });

  await page.getByTestId('folder-create').click();
  await field(page, 'folder-name-input').fill('证据/原告');
  await page.getByTestId('folder-name-save').click();
  await page.getByTestId('folder-error').waitFor();
  assert.ok((await page.getByTestId('folder-error').textContent()).trim().length > 0);
  assert.equal(await field(page, 'folder-name-input').inputValue(), '证据/原告');
  await field(page, 'folder-name-input').fill('庭审材料');
  await page.getByTestId('folder-name-save').click();
  const made = page.getByTestId('folder').filter({ hasText: '庭审材料' });
  await made.waitFor({ timeout: 15000 });
  const folderId = await made.getAttribute('data-folder-id');

  await entry(page, '代理词').getByTestId('item-move').click();
  await pick(page, 'move-destination', '庭审材料');
  await page.getByTestId('move-save').click();
  await until('the document sits in the folder', async () => (await entry(page, '代理词').getAttribute('data-folder-id')) === folderId, 15000);

  // The back end agrees.
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const stored = snap.folders.find((f) => f.id === folderId);
  assert.equal(stored.name, '庭审材料');
  assert.deepEqual(stored.items.map((i) => i.itemId), [documentId]);
  assert.deepEqual(problems, []);
});

await check('文件夹: a child folder renamed; a folder is not offered a move into its own child; deleting it moves its content up', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  const parent = page.getByTestId('folder').filter({ hasText: '庭审材料' });
  await parent.waitFor({ timeout: 30000 });
  const parentId = await parent.getAttribute('data-folder-id');
  await parent.getByTestId('folder-create-child').click();
  await field(page, 'folder-name-input').fill('原告证据');
  await page.getByTestId('folder-name-save').click();
  const child = page.getByTestId('folder').filter({ hasText: '原告证据' });
  await child.waitFor({ timeout: 15000 });
  await child.getByTestId('folder-rename').click();
  await field(page, 'folder-name-input').fill('我方证据');
  await page.getByTestId('folder-name-save').click();
  const renamed = page.getByTestId('folder').filter({ hasText: '我方证据' });
  await renamed.waitFor({ timeout: 15000 });
  const childId = await renamed.getAttribute('data-folder-id');

  await parent.getByTestId('folder-move').click();
  await page.getByTestId('move-destination').click();
  await page.locator('.el-select-dropdown__item:visible').first().waitFor();
  const offered = await page.locator('.el-select-dropdown__item:visible').allTextContents();
  assert.deepEqual(offered.map((x) => x.trim()), ['顶层']);
  await page.keyboard.press('Escape');

  await parent.getByTestId('folder-delete').click();
  await confirmBox(page);
  await until('the folder is gone', async () => (await page.getByTestId('folder').filter({ hasText: '庭审材料' }).count()) === 0, 15000);
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  assert.equal(snap.folders.find((f) => f.id === parentId), undefined);
  assert.equal(snap.folders.find((f) => f.id === childId).parentFolderId, null);
  assert.equal(await entry(page, '代理词').getAttribute('data-folder-id'), '');
  assert.deepEqual(problems, []);
});

const open = async (p) => {
  await openRoute(p, info, `/workbench/${workspaceId}`);
  await entry(p, '代理词').getByTestId('workbench-item').click();
  await p.getByTestId('document-edit').waitFor({ timeout: 15000 });
};

await check('文稿: edited and saved; a save from the old version is kept beside the document and merged', async (page, problems) => {
  const other = await page.context().newPage();
  for (const p of [page, other]) {
    await open(p);
    await p.getByTestId('document-edit').click();
    assert.equal(await field(p, 'document-editor').inputValue(), '# 代理词\n\n被告应当还款。');
  }
  await field(other, 'document-editor').fill('# 代理词\n\n另一页：被告应于一个月内还款。');

  await field(page, 'document-editor').fill('# 代理词\n\n第二版：被告应当还款八万元。');
  await page.getByTestId('document-save').click();
  await page.getByTestId('document-note').waitFor();
  assert.match(await page.getByTestId('document-note').textContent(), /已保存为第 2 版/);
  await until('the saved text is shown', async () => /第二版/.test(await page.getByTestId('panel-body').textContent().catch(() => '')), 15000);

  // The second page saves from version 1: the typing is kept as a candidate.
  await until('the second page knows of version 2', async () => (await other.getByTestId('workbench-panel').textContent()).includes('第 2 版'), 15000);
  await other.getByTestId('document-save').click();
  await other.getByTestId('document-note').waitFor();
  assert.match(await other.getByTestId('document-note').textContent(), /文稿已被人改过，这次没有覆盖原文。（stale_conflict）/);
  const candidate = other.getByTestId('conflict-candidate');
  await candidate.waitFor({ timeout: 15000 });
  assert.match(await candidate.getByTestId('conflict-current').textContent(), /第二版/);
  assert.match(await candidate.getByTestId('conflict-proposed').textContent(), /一个月内还款/);
  // It stays with the document: the first page, opened again, shows it too.
  await open(page);
  await page.getByTestId('conflict-candidate').waitFor({ timeout: 15000 });

  await candidate.getByTestId('conflict-merge').click();
  await until('merged', async () => /已合并，保存为第 3 版/.test(await other.getByTestId('document-note').textContent().catch(() => '')), 15000);
  await until('the candidate is gone', async () => (await other.getByTestId('conflict-candidate').count()) === 0, 15000);
  assert.match(await other.getByTestId('panel-body').textContent(), /一个月内还款/);
  await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const snap = await invoke('workbench_select_item_v5', { workspaceId, itemId: documentId });
  assert.match(snap.artifact.markdown, /一个月内还款/);
  assert.deepEqual(snap.artifact.conflictCandidates, []);
  await other.close();

  // A save from version 2 after the merge made version 3: kept beside it, then discarded.
  const shell = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const stale = await invoke('save_workbench_document_version_v5', {
    workspaceId, expectedWorkspaceRevision: shell.workspaceRevision, documentId,
    expectedRevision: 2, requestId: 'page-test-stale-save', body: '# 代理词\n\n旧稿：不应留下。',
  });
  assert.equal(stale.kind, 'stale_conflict');
  await open(page);
  const late = page.getByTestId('conflict-candidate');
  await late.waitFor({ timeout: 15000 });
  assert.match(await late.getByTestId('conflict-proposed').textContent(), /不应留下/);
  await late.getByTestId('conflict-discard').click();
  await until('discarded', async () => /已放弃这份冲突稿，文稿保持原样。/.test(await page.getByTestId('document-note').textContent().catch(() => '')), 15000);
  await until('the discarded candidate is gone', async () => (await page.getByTestId('conflict-candidate').count()) === 0, 15000);
  await invoke('workbench_shell_snapshot_v5', { workspaceId });
  const kept = await invoke('workbench_select_item_v5', { workspaceId, itemId: documentId });
  assert.match(kept.artifact.markdown, /一个月内还款/);
  assert.doesNotMatch(kept.artifact.markdown, /不应留下/);
  assert.deepEqual(kept.artifact.conflictCandidates, []);
  assert.deepEqual(problems, []);
});

await check('选中改写: the model\'s rewrite replaces the selected passage only when taken', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('文稿测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-doc-page');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  await open(page);
  await page.getByTestId('document-edit').click();
  const editor = field(page, 'document-editor');
  const passage = '被告应于一个月内还款。';
  const select = () => page.evaluate((text) => {
    const area = document.querySelector('[data-testid="document-editor"] textarea') ?? document.querySelector('textarea[data-testid="document-editor"]');
    const at = area.value.indexOf(text);
    area.focus();
    area.setSelectionRange(at, at + text.length);
  }, passage);

  // Nothing selected: the page asks for a selection.
  await page.getByTestId('rewrite-run').click();
  await page.getByTestId('rewrite-error').waitFor();
  assert.match(await page.getByTestId('rewrite-error').textContent(), /请先在编辑框中选中/);

  await select();
  await field(page, 'rewrite-instruction').fill('写得更正式');
  await page.getByTestId('rewrite-run').click();
  await page.locator('[data-testid="rewrite-proposal"], [data-testid="rewrite-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('rewrite-error').count()) assert.fail(await page.getByTestId('rewrite-error').textContent());
  assert.equal((await page.getByTestId('rewrite-replacement').textContent()).trim(), '被告应当依约偿还借款本金八万元。');
  // Not taken: the text stays as it was.
  await page.getByTestId('rewrite-discard').click();
  assert.equal(await editor.inputValue(), '# 代理词\n\n另一页：被告应于一个月内还款。');

  await select();
  await page.getByTestId('rewrite-run').click();
  await page.getByTestId('rewrite-proposal').waitFor({ timeout: 60000 });
  await page.getByTestId('rewrite-accept').click();
  assert.equal(await editor.inputValue(), '# 代理词\n\n另一页：被告应当依约偿还借款本金八万元。');
  await page.getByTestId('document-save').click();
  await until('saved', async () => /已保存为第 4 版/.test(await page.getByTestId('document-note').textContent().catch(() => '')), 15000);
  // The body shows the saved version once the page has read the workspace again.
  await until('the saved text is shown', async () => /依约偿还借款本金八万元/.test(await page.getByTestId('panel-body').textContent().catch(() => '')), 15000);
  assert.deepEqual(problems, []);
});

await check('对话: a turn\'s tool call shows in the stored trace, the run seen going; the switcher changes the transcript', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('conversation').first().waitFor({ timeout: 30000 });
  const firstId = await page.locator('[data-testid="conversation"][data-active="true"]').getAttribute('data-conversation-id');
  const first = page.locator(`[data-testid="conversation"][data-conversation-id="${firstId}"]`);
  await field(page, 'chat-input').fill('借条是哪天出具的？');
  await page.getByTestId('chat-send').click();
  await page.getByTestId('live-overlay').waitFor({ timeout: 120000 });
  const trace = page.getByTestId('turn-trace');
  await trace.waitFor({ timeout: 120000 });
  await until('the run has ended', async () => (await page.getByTestId('live-overlay').count()) === 0, 60000);
  const answer = page.locator('[data-testid="chat-assistant-turn"][data-stored="true"]').filter({ hasText: '二〇二四年三月一日' });
  await answer.waitFor({ timeout: 30000 });
  const call = answer.getByTestId('tool-call');
  assert.equal(await call.count(), 1);
  assert.equal(await call.getAttribute('data-tool'), 'search_case_docs');
  assert.match(await call.textContent(), /借条/);

  // The answer is kept as a document of the workspace.
  await answer.getByTestId('keep-answer').click();
  await answer.getByTestId('keep-answer-note').waitFor({ timeout: 30000 });
  const kept = (await answer.getByTestId('keep-answer-note').textContent()).trim();
  assert.match(kept, /^已存为文稿“.+”（第 1 版）。$/);
  const title = kept.match(/“(.+)”/)[1];
  await entry(page, title).waitFor({ timeout: 15000 });

  // A new conversation shows its own (empty) transcript; switching back shows the answer.
  await page.getByTestId('conversation-create').click();
  await until('the new conversation is current', async () =>
    (await page.locator('[data-testid="conversation"][data-active="true"]').getAttribute('data-conversation-id').catch(() => firstId)) !== firstId, 15000);
  await page.getByTestId('chat-empty').waitFor({ timeout: 15000 });
  assert.equal(await page.getByTestId('chat-assistant-turn').count(), 0);
  await first.getByTestId('conversation-select').click();
  await until('the first conversation is current', async () => (await first.getAttribute('data-active')) === 'true', 15000);
  await answer.waitFor({ timeout: 15000 });
  // The switcher lists what the back end lists.
  const listed = await invoke('workbench_list_conversations_v5', { workspaceId });
  const shown = await page.locator('[data-testid="conversation"]').evaluateAll((els) => els.map((e) => e.dataset.conversationId));
  assert.deepEqual([...shown].sort(), listed.map((c) => c.conversationId).sort());
  assert.equal(listed.length, 2);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
