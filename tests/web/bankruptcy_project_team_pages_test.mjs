// A local project's team Base, against the real program with the Feishu
// tool's stand-in as its tool: 协作设置 shows the four switches at their
// defaults and, all off, the members page, the publish page and the project
// Bases page answer with their refusals; 项目成员 refuses a 51-character
// search before Feishu, shows the missing contact scope's text, binds a
// found colleague, binds the project's typed names to their identities, and
// invites: eleven and two addresses differing in case are refused, a grant
// whose answer is lost waits as "unknown" in the pending list and blocks a
// second invitation of that person until it is settled against the Base's
// member list; 团队发布 refuses thirty-one files, previews the project and
// its task as "create" (the task's unbound 经办人 left alone),
// confirms with the read-back, then shows all "unchanged", and a team edit
// in Feishu is shown and taken into the local record; with a linked case, a
// progress record's output file is uploaded and read back, its results named
// as the preview named them, a local edit after the preview refuses the
// confirmation, and a rename whose answer was lost is settled by 核对上次发送
// without sending again; the inbox switched off refuses on 材料收件 itself.
//
//   node bankruptcy_project_team_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
if (!tool || !state) {
  console.error('QM_FAKE_LARK_CLI and FAKE_LARK_CLI_STATE must be set');
  process.exit(2);
}
rmSync(state, { recursive: true, force: true });
mkdirSync(join(state, 'bases'), { recursive: true });
const settingsPath = join(info.dataRoot, 'settings.json');
const settings = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8') || '{}') : {};
settings.feishu_lark_cli_path = tool;
writeFileSync(settingsPath, JSON.stringify(settings));
writeFileSync(join(state, 'account.json'), JSON.stringify({
  brand: 'feishu', appId: 'cli_a1b2c3', appSecret: '****', openId: 'ou_alice', userName: '张三',
  tenantKey: 'tk_1', tenantName: '某某律师事务所',
}));
writeFileSync(join(state, 'contacts.json'), JSON.stringify([
  { open_id: 'ou_alice', name: '张三', localized_name: '张三', email: 'zhang@example.com' },
  { open_id: 'ou_li', name: '李四', localized_name: '李四', email: 'li@example.com' },
]));

const invoke = invoker(info);
const work = process.env.QM_WORK;
// A local task's output folder inside its case folder.
const outputDir = (project, task) =>
  `产出/破产-${createHash('sha256').update(JSON.stringify(['local', project, task])).digest('hex').slice(0, 8)}`;
const { check, finish } = await startBrowser();

// The next answers of the stand-in, scripted; earlier scripts and their use
// counts go.
const script = (rules) => {
  for (const f of readdirSync(state)) if (/^fault-\d+\.(count|seen)$/.test(f)) rmSync(join(state, f));
  writeFileSync(join(state, 'faults.json'), JSON.stringify(rules));
};
const runs = (verb) =>
  (existsSync(join(state, 'invocations.log')) ? readFileSync(join(state, 'invocations.log'), 'utf8').split('\n') : [])
    .filter((line) => line.includes(verb)).length;
const members = () =>
  (existsSync(join(state, 'members.log')) ? readFileSync(join(state, 'members.log'), 'utf8').split('\n') : []).filter(Boolean);

const created = await invoke('bankruptcy_create_local_project', {
  input: { name: '丙公司破产清算', projectType: null, phase: null, owners: ['张三', '李四'], note: null },
});
const projectId = created.projects.find((p) => p.name === '丙公司破产清算').id;
await invoke('bankruptcy_create_local_task', {
  input: { projectId, fields: { name: '债权申报审查', category: null, owners: ['王五'], status: '办理中', requirements: null, deadlineNotes: null,
    startDate: null, plannedCompletionDate: null, actualCompletionDate: null, progressNotes: null, reportedAt: null } },
});
await invoke('bankruptcy_project_base_create', { input: { projectId } });
const baseToken = readdirSync(join(state, 'bases')).map((f) => f.replace(/\.json$/, ''))[0];
assert.ok(baseToken);

const openMembers = async (page) => {
  await openRoute(page, info, `/bankruptcy/${projectId}/members`);
  await page.locator('[data-testid="bankruptcy-members"][data-state="loaded"]').waitFor({ timeout: 60000 });
};
const openPublish = async (page) => {
  await openRoute(page, info, `/bankruptcy/${projectId}/publish`);
  await page.locator('[data-testid="bankruptcy-publish"][data-state="loaded"]').waitFor({ timeout: 60000 });
};
const errorOf = async (page, id) => {
  await page.getByTestId(id).waitFor({ timeout: 60000 });
  return page.getByTestId(id).innerText();
};

await check('members: search limits and scope, binding, record people, invitations with the pending list', async (page, problems) => {
  await openMembers(page);
  // Only the signed-in user so far.
  assert.deepEqual(await page.getByTestId('contact').evaluateAll((rows) => rows.map((r) => r.dataset.openId)), ['ou_alice']);

  const before = runs('+search-user');
  await field(page, 'search-query').fill('李'.repeat(51));
  await page.getByTestId('search-run').click();
  assert.equal(await errorOf(page, 'members-error'), '请输入1到50字的姓名或邮箱。');
  assert.equal(runs('+search-user'), before);

  script([{ match: ['contact', '+search-user'], times: 1, exit: 1,
    stderr: JSON.stringify({ ok: false, error: { type: 'permission', subtype: 'missing_scope', message: 'scope' } }) }]);
  await field(page, 'search-query').fill('李');
  await page.getByTestId('search-run').click();
  await page.locator('[data-testid="members-error"]', { hasText: '通讯录' }).waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('members-error').innerText(),
    '没有飞书通讯录权限，请到「飞书接入」点击「登录授权」补充授权后重试。');

  script([]);
  await page.getByTestId('search-run').click();
  await page.getByTestId('search-hit').first().waitFor({ timeout: 60000 });
  assert.deepEqual(await page.getByTestId('search-hit').evaluateAll((rows) => rows.map((r) => r.dataset.openId)), ['ou_li']);
  // Not bound yet: the typed name 李四 cannot be saved to that identity.
  assert.equal(await page.locator('[data-testid="person"][data-name="李四"] option').count(), 1);
  await page.locator('[data-testid="search-hit"][data-open-id="ou_li"]').getByTestId('bind').click();
  await page.getByTestId('members-notice').waitFor({ timeout: 60000 });
  assert.deepEqual(await page.getByTestId('contact').evaluateAll((rows) => rows.map((r) => r.dataset.openId)).then((l) => l.sort()),
    ['ou_alice', 'ou_li']);

  // The project's typed names, each bound to its identity.
  assert.deepEqual(await page.getByTestId('person').evaluateAll((rows) => rows.map((r) => [r.dataset.name, r.dataset.bound])),
    [['张三', 'no'], ['李四', 'no']]);
  await page.locator('[data-testid="person"][data-name="张三"]').getByTestId('person-pick').selectOption('ou_alice');
  await page.locator('[data-testid="person"][data-name="李四"]').getByTestId('person-pick').selectOption('ou_li');
  await page.getByTestId('people-save').click();
  await page.locator('[data-testid="members-notice"]', { hasText: '人员身份已保存' }).waitFor({ timeout: 60000 });
  assert.deepEqual(await page.getByTestId('person').evaluateAll((rows) => rows.map((r) => [r.dataset.name, r.dataset.bound])),
    [['张三', 'yes'], ['李四', 'yes']]);

  // Invitations: eleven, then one address twice in different case.
  await field(page, 'invite-emails').fill(Array.from({ length: 11 }, (_, i) => `c${i}@example.com 同事${i}`).join('\n'));
  await page.getByTestId('invite-preview').click();
  assert.equal(await errorOf(page, 'members-error'), '每次请选择1到10位成员。');
  await field(page, 'invite-emails').fill('Wang@example.com 王五\nwang@example.com 王五');
  await page.getByTestId('invite-preview').click();
  await page.locator('[data-testid="members-error"]', { hasText: '邮箱' }).waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('members-error').innerText(), '同一个邮箱只需邀请一次。');
  assert.deepEqual(members(), []);
  // The form keeps what was typed.
  assert.equal(await field(page, 'invite-emails').inputValue(), 'Wang@example.com 王五\nwang@example.com 王五');

  // 李四 from the directory; the grant lands but its answer is lost.
  await field(page, 'invite-emails').fill('');
  await page.locator('[data-testid="contact"][data-open-id="ou_li"]').getByTestId('contact-invite').check();
  await page.getByTestId('invite-preview').click();
  await page.getByTestId('invite-preview-result').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('invite-list').innerText(), '李四（li@example.com）');
  script([{ match: ['drive', '+member-add'], times: 1, exit: 1, apply: true,
    stderr: JSON.stringify({ ok: false, error: { type: 'network', message: 'reset' } }) }]);
  await page.getByTestId('invite-confirm').click();
  await page.getByTestId('invite-pending').waitFor({ timeout: 60000 });
  assert.deepEqual(await page.getByTestId('invite-pending').evaluateAll((rows) => rows.map((r) => r.dataset.status)), ['unknown']);
  assert.equal(members().length, 1);

  // Inviting that person again is refused until the grant is settled.
  script([]);
  await page.getByTestId('invite-preview').click();
  await page.locator('[data-testid="members-error"]', { hasText: '待核对' }).waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('members-error').innerText(),
    '这位成员的上次授权结果待核对。请先在飞书查看权限，并在待核对授权中确认结果，不要重复邀请。');

  // Settled against an incomplete member list: refused, still pending.
  writeFileSync(join(state, 'member_list.json'), JSON.stringify({ items: [], has_more: true }));
  await page.getByTestId('settle-authorized').click();
  await page.locator('[data-testid="members-error"]', { hasText: '不完整' }).waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('members-error').innerText(), '飞书成员权限列表尚不完整，请在飞书核对，暂不解锁重试。');
  assert.equal(await page.getByTestId('invite-pending').count(), 1);
  // The full list shows the grant: settled, the pending list empties.
  rmSync(join(state, 'member_list.json'));
  await page.getByTestId('settle-authorized').click();
  await page.locator('[data-testid="members-notice"]', { hasText: '已核对' }).waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('invite-pending').count(), 0);
  assert.equal(members().length, 1);
  assert.deepEqual(problems, []);
});

await check('publish: create with read-back, then unchanged; a team edit taken into the local record', async (page, problems) => {
  await openPublish(page);
  assert.equal(await page.getByTestId('progress-none').count(), 1);
  // Thirty-one files are refused before anything is read; the list stays.
  const many = Array.from({ length: 31 }, (_, i) => `材料/${i}.pdf`).join('\n');
  await field(page, 'project-files').fill(many);
  await page.getByTestId('publish-prepare').click();
  assert.equal(await errorOf(page, 'publish-error'), '一次最多选择30个文件。');
  assert.equal(await field(page, 'project-files').inputValue(), many);
  await field(page, 'project-files').fill('');
  await page.getByTestId('publish-prepare').click();
  await page.getByTestId('publish-preview').waitFor({ timeout: 120000 });
  const actions = await page.getByTestId('preview-record').evaluateAll((rows) => rows.map((r) => r.dataset.action));
  assert.deepEqual(actions, ['create', 'create']);
  // The task's 经办人 is bound to nobody: that column is left alone.
  assert.deepEqual(await page.getByTestId('record-warning').allInnerTexts(), ['经办人未绑定飞书人员，本次不更新该列']);
  assert.equal(await page.locator('[data-testid="publish-preview"][data-can-confirm="yes"]').count(), 1);
  await page.getByTestId('publish-confirm').click();
  await page.getByTestId('publish-results').waitFor({ timeout: 120000 });
  const statuses = await page.getByTestId('result-item').evaluateAll((rows) => rows.map((r) => r.dataset.status));
  assert.equal(statuses.length, 2);
  assert.ok(statuses.every((s) => s === 'success'), statuses.join(','));

  await page.getByTestId('publish-prepare').click();
  await page.getByTestId('publish-preview').waitFor({ timeout: 120000 });
  assert.deepEqual(await page.getByTestId('preview-record').evaluateAll((rows) => rows.map((r) => r.dataset.action)),
    ['unchanged', 'unchanged']);

  // A colleague renames the task in Feishu.
  const path = join(state, 'bases', `${baseToken}.json`);
  const base = JSON.parse(readFileSync(path, 'utf8'));
  let edited = false;
  for (const rows of Object.values(base.records))
    for (const r of rows) if (r['任务名称'] === '债权申报审查') { r['任务名称'] = '债权申报审查（复核）'; edited = true; }
  assert.ok(edited);
  writeFileSync(path, JSON.stringify(base));

  await page.getByTestId('publish-prepare').click();
  await page.locator('[data-testid="preview-record"][data-issue="remoteChanged"]').waitFor({ timeout: 120000 });
  const changed = page.locator('[data-testid="preview-record"][data-issue="remoteChanged"]');
  assert.equal(await changed.getByTestId('record-issue').innerText(), '飞书里有人改过');
  await changed.getByTestId('accept-remote').click();
  await page.getByTestId('publish-results').waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('result-message').innerText(), '已按飞书内容更新本机记录。');
  const snap = await invoke('bankruptcy_read_local_snapshot');
  assert.deepEqual(snap.tasks.filter((t) => t.projectIds.includes(projectId)).map((t) => t.name), ['债权申报审查（复核）']);

  await page.getByTestId('publish-prepare').click();
  await page.getByTestId('publish-preview').waitFor({ timeout: 120000 });
  assert.deepEqual(await page.getByTestId('preview-record').evaluateAll((rows) => rows.map((r) => r.dataset.action)),
    ['unchanged', 'unchanged']);
  assert.equal(await page.locator('[data-testid="preview-record"][data-issue="remoteChanged"]').count(), 0);
  assert.deepEqual(problems, []);
});

await check('publish: a progress output file uploaded and read back, a local edit after the preview, a lost update settled', async (page, problems) => {
  // The project linked to a case, a session of its task and a progress
  // record with the file the session left in the task's output folder.
  const caseFolder = join(work, '丙公司破产清算案');
  mkdirSync(caseFolder, { recursive: true });
  writeFileSync(join(caseFolder, '破产申请书.txt'), '申请人请求裁定受理丙公司破产清算。');
  const { caseId } = await invoke('import_case_folder_v5', { input: { path: caseFolder, primaryClassification: 'civil_commercial' } });
  assert.ok(caseId);
  let snap = await invoke('bankruptcy_read_local_snapshot');
  const project = snap.projects.find((p) => p.id === projectId);
  await invoke('bankruptcy_link_local_project_case', { input: { projectId, expectedRevision: project.revision, caseId } });
  snap = await invoke('bankruptcy_read_local_snapshot');
  const task = snap.tasks.find((t) => t.projectIds.includes(projectId));
  const started = await invoke('start_bankruptcy_local_task_v5', { input: { projectId, taskId: task.id } });
  const output = `${outputDir(projectId, task.id)}/债权审查意见.txt`;
  mkdirSync(join(caseFolder, outputDir(projectId, task.id)), { recursive: true });
  writeFileSync(join(caseFolder, output), '经审查，确认乙公司债权1000000.00元。');
  await invoke('bankruptcy_register_task_progress', {
    input: { source: 'local', projectId, taskId: task.id, sessionId: started.session.id, note: '已出具审查意见', files: [output],
      markCompleted: false, expectedRevision: task.revision, actualCompletionDate: null, reportedAt: null },
  });

  await openPublish(page);
  await page.getByTestId('progress-file').first().waitFor({ timeout: 60000 });
  assert.deepEqual(await page.getByTestId('progress-file').evaluateAll((rows) => rows.map((r) => r.dataset.path)), [output]);
  await page.getByTestId('progress-file').locator('input').check();
  await page.getByTestId('publish-prepare').click();
  await page.getByTestId('publish-preview').waitFor({ timeout: 120000 });
  assert.equal(await page.locator('[data-testid="preview-record"][data-key^="progress:"]').getAttribute('data-action'), 'create');
  assert.deepEqual(await page.getByTestId('preview-file').allInnerTexts().then((l) => l.map((t) => t.split(' → ')[0])),
    ['债权审查意见.txt']);
  await page.getByTestId('publish-confirm').click();
  await page.getByTestId('publish-results').waitFor({ timeout: 120000 });
  const results = () => page.getByTestId('result-item').evaluateAll((rows) => rows.map((r) => ({
    key: r.dataset.key, status: r.dataset.status,
    name: r.querySelector('[data-testid="result-name"]').textContent.trim(),
    message: r.querySelector('[data-testid="result-message"]').textContent.trim(),
  })));
  const uploaded = await results();
  assert.ok(uploaded.every((i) => i.status === 'success'), JSON.stringify(uploaded));
  const file = uploaded.find((i) => i.key.startsWith('file:'));
  assert.deepEqual([file.name, file.message], ['债权审查意见.txt', '附件已上传并下载核验一致。']);
  // Results are named as the preview named them, never by their keys.
  assert.equal(uploaded.find((i) => i.key === `task:${task.id}`).name, '债权申报审查（复核）');
  assert.ok(uploaded.every((i) => !/^(project|task|item|progress|file|schema):/.test(i.name)), JSON.stringify(uploaded));
  const attachments = JSON.parse(readFileSync(join(state, 'bases', `${baseToken}.json`), 'utf8'));
  assert.ok(JSON.stringify(attachments).includes('债权审查意见.txt'), 'the file is in the Base');

  // The task renamed here, previewed, then renamed once more before the
  // confirmation: the confirmation refuses.
  const rename = async (name) => {
    const now = (await invoke('bankruptcy_read_local_snapshot')).tasks.find((t) => t.id === task.id);
    await invoke('bankruptcy_update_local_task', {
      input: { id: task.id, expectedRevision: now.revision, fields: { name, category: null, owners: ['王五'],
        status: '办理中', requirements: null, deadlineNotes: null, startDate: null, plannedCompletionDate: null,
        actualCompletionDate: null, progressNotes: null, reportedAt: null } },
    });
  };
  await page.getByTestId('progress-file').locator('input').uncheck();
  await rename('债权申报审查（终稿）');
  await page.getByTestId('publish-prepare').click();
  await page.locator('[data-testid="publish-preview"][data-can-confirm="yes"]').waitFor({ timeout: 120000 });
  await rename('债权申报审查（定稿）');
  const sends = runs('+record-batch-update');
  await page.getByTestId('publish-confirm').click();
  assert.equal(await errorOf(page, 'publish-error'), '文件、数据、人员或飞书内容已变化，请重新准备并确认。');
  assert.equal(runs('+record-batch-update'), sends);

  // Prepared again, the rename's answer is lost and it is found in Feishu
  // later: 核对上次发送 settles it by reading it back, sending nothing again.
  await page.getByTestId('publish-prepare').click();
  await page.getByTestId('publish-preview').waitFor({ timeout: 120000 });
  assert.equal(await page.locator(`[data-testid="preview-record"][data-key="task:${task.id}"]`).getAttribute('data-action'), 'update');
  script([{ match: ['base', '+record-batch-update'], times: 1, exit: 1,
    stderr: JSON.stringify({ ok: false, error: { type: 'network', message: 'reset' } }) }]);
  await page.getByTestId('publish-confirm').click();
  await page.getByTestId('publish-results').waitFor({ timeout: 120000 });
  const lost = (await results()).find((i) => i.key === `task:${task.id}`);
  assert.equal(lost.status, 'needs_attention');
  assert.ok(lost.message.startsWith('更新结果待核对，请稍后重新预览回读；不会直接重复发送。'), lost.message);
  script([]);
  // The rename did land in Feishu.
  const basePath = join(state, 'bases', `${baseToken}.json`);
  const inFeishu = JSON.parse(readFileSync(basePath, 'utf8'));
  let found = false;
  for (const rows of Object.values(inFeishu.records))
    for (const r of rows) if (r['任务名称'] === '债权申报审查（复核）') { r['任务名称'] = '债权申报审查（定稿）'; found = true; }
  assert.ok(found);
  writeFileSync(basePath, JSON.stringify(inFeishu));
  const landed = runs('+record-batch-update');
  await page.getByTestId('publish-reconcile').click();
  await page.locator('[data-testid="publish-results"] h3', { hasText: '核对结果' }).waitFor({ timeout: 120000 });
  const settled = (await results()).find((i) => i.key === `task:${task.id}`);
  assert.deepEqual([settled.name, settled.status, settled.message], ['债权申报审查（定稿）', 'success', '已回读核对本条记录。']);
  assert.equal(runs('+record-batch-update'), landed, 'nothing sent again');
  assert.deepEqual(problems, []);
});

await check('settings: four switches at their defaults; all off, the features refuse', async (page, problems) => {
  await openRoute(page, info, '/bankruptcy');
  await page.locator('[data-nav="bankruptcy-collaboration-settings"]').click();
  await page.locator('[data-testid="bankruptcy-collab-settings"][data-state="loaded"]').waitFor({ timeout: 60000 });
  const states = () => page.locator('[data-testid^="switch-"]').evaluateAll((rows) => rows.map((r) => [r.dataset.testid, r.dataset.on]));
  assert.deepEqual(await states(), [
    ['switch-projectLibrariesEnabled', 'yes'], ['switch-teamMembersEnabled', 'yes'],
    ['switch-teamTransferEnabled', 'yes'], ['switch-materialInboxEnabled', 'no'],
  ]);
  for (const key of ['projectLibrariesEnabled', 'teamMembersEnabled', 'teamTransferEnabled'])
    await page.getByTestId(`switch-${key}`).locator('.el-switch').click();
  await page.getByTestId('settings-save').click();
  await page.getByTestId('settings-notice').waitFor({ timeout: 60000 });
  assert.deepEqual(await invoke('bankruptcy_get_collaboration_settings'), {
    projectLibrariesEnabled: false, teamMembersEnabled: false, teamTransferEnabled: false, materialInboxEnabled: false,
  });
  // Opened again, the page shows what was stored.
  await openRoute(page, info, '/bankruptcy/collaboration-settings');
  await page.locator('[data-testid="bankruptcy-collab-settings"][data-state="loaded"]').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('settings-error').count(), 0);
  assert.deepEqual((await states()).map(([, on]) => on), ['no', 'no', 'no', 'no']);

  await openMembers(page);
  assert.equal(await errorOf(page, 'members-error'), '请先在工作台设置开启项目成员。');
  await openPublish(page);
  await page.getByTestId('publish-prepare').click();
  assert.equal(await errorOf(page, 'publish-error'), '请先在工作台设置中启用项目发布与材料上传。');
  await assert.rejects(invoke('bankruptcy_list_material_inbox', { input: { projectId } }), /请先在协作设置中开启材料接收。/);
  await openRoute(page, info, `/bankruptcy/inbox?project=${projectId}`);
  await page.locator('[data-testid="bankruptcy-inbox"][data-state="loaded"]').waitFor({ timeout: 60000 });
  assert.equal(await errorOf(page, 'inbox-error'), '请先在协作设置中开启材料接收。');
  assert.equal(await page.getByTestId('inbox-file').count(), 0);

  const other = await invoke('bankruptcy_create_local_project', { input: { name: '丁公司破产重整', projectType: null, phase: null, note: null } });
  const otherId = other.projects.find((p) => p.name === '丁公司破产重整').id;
  await openRoute(page, info, '/bankruptcy/project-bases');
  await page.locator('[data-testid="bankruptcy-project-bases"][data-state="loaded"]').waitFor({ timeout: 60000 });
  const row = page.locator(`[data-testid="project-base"][data-project="${otherId}"]`);
  await row.getByTestId('base-link').fill(`https://acme.feishu.cn/base/${baseToken}`);
  await row.getByTestId('base-connect').click();
  assert.equal(await errorOf(page, 'bases-error'), '项目库协作功能未开启，请先在设置中开启。');
  assert.deepEqual(problems, []);
});

await finish();
