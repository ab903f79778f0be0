// 团队成果 and 尽调项目 → 团队 against the real program on a fresh home, on a
// LAN of its own (tests/lan/run-in-lan.sh), with a second copy of the
// program (QM_PEER_PROGRAM) as the teammate, whose pages are driven in the
// same browser. The program under test (李律师) creates the team and shares
// a diligence case; the teammate (王律师) links its own copy of the case.
// The leader shares a document from the page (version 1, its author the
// leader); the teammate's page, after a round, shows the version by the
// leader, fetches its body from the leader and joins it as a new document
// under a title of its own; the leader's page adopting the teammate's next
// version on a revision that moved meanwhile shows the conflict, then
// adopts it; with review mode "peer" the teammate's page refuses the
// leader's next version until the leader approves it there. On the
// diligence page the leader sees the team's activity, the teammate's
// progress and the sync state, lists the teammate's two confirmations (one
// without a local candidate) and adopts them one and all.
//
//   node team_artifacts_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder, QM_PEER_PROGRAM: the teammate's program,
//   QM_SEED_WORKBENCH_ITEM: the fixture program that puts a document into a workspace)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser, startPeer, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);

// A data room with the same two files on each computer, so that the
// materials have the same content fingerprints.
async function newCase(call, root, name) {
  const folder = join(root, `${name}-数据室`);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '营业执照.txt'), '营业执照：甲公司，统一社会信用代码 91310000000000000X，注册资本一千万元。');
  writeFileSync(join(folder, '公司章程.txt'), '公司章程：股东会是公司的权力机构，董事会对股东会负责。');
  const made = await call('create_diligence_project_v5', { input: { targetName: name, materialPath: folder } });
  return { caseId: made.projectId, workspaceId: made.workspaceId };
}

const seedDocument = (dataRoot, workspaceId, title, body) =>
  execFileSync(process.env.QM_SEED_WORKBENCH_ITEM, [dataRoot, workspaceId, 'document', title, body], { encoding: 'utf8' }).trim();

// A save of a document as the editor makes it.
async function saveDocument(call, workspaceId, documentId, body) {
  const shell = await call('workbench_shell_snapshot_v5', { workspaceId });
  const entry = (await call('team_list_artifact_shares_v5', { projectId: caseOf(call) })).find((e) => e.localDocumentId === documentId);
  const saved = await call('save_workbench_document_version_v5', {
    workspaceId, expectedWorkspaceRevision: shell.workspaceRevision, documentId, expectedRevision: entry.localRevision,
    requestId: crypto.randomUUID(), body,
  });
  assert.equal(saved.kind, 'saved', JSON.stringify(saved));
}

// The matcher's proposal of a material for a checklist item (its AI run
// has tests of its own): one candidate row, as the proposal tool writes it.
function proposeMatch(dataRoot, caseId, itemTitle, fileName) {
  const db = join(dataRoot, 'v5', 'quillmark.db');
  const now = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
  const sql = `INSERT INTO diligence_item_material_match (id, data_space_id, case_id, round_item_id, document_link_id,
      source_view_id, source_view_revision, match_method, model_version, confidence, reason, disposition, created_by,
      created_at, updated_at)
    SELECT '${crypto.randomUUID()}', ri.data_space_id, ri.case_id, ri.id, dl.id, sv.id, sv.revision, 'ai', 'test/matcher',
      0.9, '材料与清单项相符', 'candidate', 'matcher', ${now}, ${now}
    FROM diligence_round_item ri
    JOIN diligence_checklist_item ci ON ci.id = ri.item_id AND ci.data_space_id = ri.data_space_id
    JOIN document_links dl ON dl.case_file_id = ri.case_id AND dl.data_space_id = ri.data_space_id AND dl.source_path LIKE '%/${fileName}'
    JOIN source_views sv ON sv.document_link_id = dl.id AND sv.state = 'active'
    WHERE ri.case_id = '${caseId}' AND ci.title = '${itemTitle}';
    SELECT changes();`;
  assert.equal(execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, sql], { encoding: 'utf8' }).trim(), '1', `a candidate for ${itemTitle}`);
}

// The team lines of a computer's diagnostic log, for a round that never came.
function teamLogLines(dataRoot) {
  try {
    const dir = join(dataRoot, 'logs');
    const text = readdirSync(dir).sort().map((f) => readFileSync(join(dir, f), 'utf8')).join('');
    return text.split('\n').filter((l) => /\[team/.test(l)).slice(-20).join('\n');
  } catch {
    return '';
  }
}

const checklistRow = async (call, caseId, title) =>
  (await call('get_diligence_checklist_v5', { projectId: caseId })).groups.flatMap((g) => g.items).find((i) => i.title === title);

const peer = await startPeer();
const cases = new Map();
const caseOf = (call) => cases.get(call);
const { check, finish } = await startBrowser();

const sync = (call) => call('team_sync_now_v5', {});
const versionsOf = (call, artifactId) => call('team_list_artifact_versions_v5', { projectId: caseOf(call), teamArtifactId: artifactId });
const noteText = async (page) => (await page.getByTestId('artifacts-note').textContent()).trim();
const versionRow = (page, sha) => page.locator(`[data-testid="artifact-version"][data-sha="${sha}"]`);

try {
  const created = await invoke('team_create_v5', { teamName: '诉讼团队', displayName: '李律师', color: '#2563EB' });
  const leaderId = created.localMemberId;
  const { ticket } = await invoke('team_issue_join_ticket_v5', {});
  const joined = await peer.invoke('team_join_v5', { ticketOrSecret: ticket, displayName: '王律师', color: '#16A34A' });
  const mateId = joined.localMemberId;
  await until('the leader lists the teammate',
    async () => (await invoke('team_status_v5', {})).members.some((m) => m.memberId === mateId), 60000);
  const own = await newCase(invoke, process.env.QM_WORK, '甲公司');
  const mate = await newCase(peer.invoke, peer.home, '甲公司');
  cases.set(invoke, own.caseId);
  cases.set(peer.invoke, mate.caseId);
  const project = await invoke('team_share_diligence_project_v5', { projectId: own.caseId, displayName: '甲公司尽调' });
  await invoke('team_set_project_members_v5', {
    projectId: project.teamProjectId,
    members: [{ memberId: leaderId, role: 'owner' }, { memberId: mateId, role: 'member' }],
  });
  // Both computers go round, so that the teammate learns of the project and
  // its member list whichever side reaches the other first.
  await until('the teammate sees the project', async () => {
    await sync(invoke);
    await sync(peer.invoke);
    return (await peer.invoke('team_board_overview_v5', {})).projects.some((p) => p.teamProjectId === project.teamProjectId);
  }, 150000).catch((err) => {
    for (const root of [info.dataRoot, peer.dataRoot]) console.error(`--- team lines of ${root} ---\n${teamLogLines(root)}`);
    throw err;
  });
  await peer.invoke('team_link_diligence_project_v5', { projectId: mate.caseId, teamProjectId: project.teamProjectId });

  const reportId = seedDocument(info.dataRoot, own.workspaceId, '尽调报告', '# 尽调报告\n\n甲公司注册资本一千万元。\n');
  // The teammate already has a document of that title.
  seedDocument(peer.dataRoot, mate.workspaceId, '尽调报告', '# 尽调报告\n\n王律师自己的草稿。\n');
  let artifactId = '';
  let firstSha = '';

  await check('团队成果: the leader shares a document; version 1 by the leader', async (page, problems) => {
    await openRoute(page, info, `/team-artifacts?project=${own.caseId}`);
    const entry = page.locator(`[data-testid="artifact-entry"][data-document="${reportId}"]`);
    await entry.waitFor({ timeout: 30000 });
    assert.equal((await entry.getByTestId('artifact-count').textContent()).trim(), '0 版');
    assert.equal(await entry.getByTestId('artifact-open').count(), 0, 'a document never shared has no versions');
    await entry.getByTestId('artifact-share').click();
    await page.getByTestId('artifacts-note').waitFor({ timeout: 30000 });
    assert.equal(await noteText(page), '「尽调报告」已分享给团队，共 1 版');
    assert.equal((await entry.getByTestId('artifact-count').textContent()).trim(), '1 版');
    artifactId = await entry.getAttribute('data-artifact');
    assert.ok(artifactId, 'the document has its artifact');

    await entry.getByTestId('artifact-open').click();
    const row = page.getByTestId('artifact-version');
    await row.first().waitFor({ timeout: 30000 });
    assert.equal(await row.count(), 1);
    firstSha = await row.first().getAttribute('data-sha');
    assert.equal(await row.first().getAttribute('data-author'), leaderId);
    assert.equal((await row.first().getByTestId('version-author').textContent()).trim(), '李律师');
    assert.match(await row.first().textContent(), /本机发布/);
    const listed = await versionsOf(invoke, artifactId);
    assert.equal(listed.reviewMode, 'self');
    assert.equal(listed.canReview, true);

    // The editor of the document shows the same switch, on.
    await openRoute(page, info, `/workbench/${own.workspaceId}`);
    await page.getByTestId('workbench-item').filter({ hasText: '尽调报告' }).click();
    const sw = page.getByTestId('document-team-share-switch');
    await sw.waitFor({ timeout: 30000 });
    assert.ok(await sw.evaluate((el) => el.classList.contains('is-checked')), 'the switch is on');
    assert.equal((await page.getByTestId('document-team-versions').textContent()).trim(), '团队版本 1');
    assert.deepEqual(problems, []);
  });

  await check('团队成果 on the teammate: the leader\'s version after a round, its body from the leader, joined under its own title', async (page, problems) => {
    assert.ok(artifactId, 'the document was shared');
    const held = await until('the teammate holds the version', async () => {
      await sync(peer.invoke);
      return (await versionsOf(peer.invoke, artifactId)).versions.find((v) => v.versionSha256 === firstSha);
    }, 90000);
    assert.equal(held.authorDisplayName, '李律师');
    assert.equal(held.hasBody, false, 'a round brings the header only');
    assert.equal(held.canAdopt, true);

    await openRoute(page, peer.info, `/team-artifacts?project=${mate.caseId}`);
    const remote = page.locator(`[data-testid="artifact-remote"][data-artifact="${artifactId}"]`);
    await remote.waitFor({ timeout: 30000 });
    await remote.getByTestId('artifact-open').click();
    const row = versionRow(page, firstSha);
    await row.waitFor({ timeout: 30000 });
    assert.equal((await row.getByTestId('version-author').textContent()).trim(), '李律师');
    assert.match(await row.textContent(), /正文未拉取/);
    await row.getByTestId('version-body').click();
    await page.getByTestId('version-body-text').waitFor({ timeout: 30000 });
    assert.match(await page.getByTestId('version-body-text').textContent(), /甲公司注册资本一千万元/);

    await versionRow(page, firstSha).getByTestId('version-join').click();
    await page.getByTestId('artifacts-note').waitFor({ timeout: 30000 });
    assert.equal(await noteText(page), `已加入：本机 v1 采自 李律师 的 ${firstSha.slice(0, 8)}`);
    const mine = page.locator(`[data-testid="artifact-entry"][data-artifact="${artifactId}"]`);
    await mine.waitFor({ timeout: 30000 });
    // The teammate's own 尽调报告 stays; the joined one takes a title of its own.
    const shell = JSON.stringify(await peer.invoke('workbench_shell_snapshot_v5', { workspaceId: mate.workspaceId }));
    assert.ok(shell.includes('（来自李律师）尽调报告'), 'the joined document is titled after its author');
    assert.equal(await page.locator(`[data-testid="artifact-remote"][data-artifact="${artifactId}"]`).count(), 0);
    // Joined again, the version goes into the same document.
    const again = await peer.invoke('team_join_artifact_v5', {
      projectId: mate.caseId, teamArtifactId: artifactId, versionSha256: firstSha, authorMemberId: leaderId,
      authorDeviceId: held.authorDeviceId, requestId: crypto.randomUUID(),
    });
    const entries = (await peer.invoke('team_list_artifact_shares_v5', { projectId: mate.caseId })).filter((e) => e.teamArtifactId === artifactId);
    assert.equal(entries.length, 1, 'no second document');
    if (again.kind === 'saved') assert.equal(again.documentId, entries[0].localDocumentId);
    assert.deepEqual(problems, []);
  });

  let mateSha = '';
  await check('团队成果: adopting the teammate\'s version on a revision that moved shows the conflict, then adopts', async (page, problems) => {
    const mateDoc = (await peer.invoke('team_list_artifact_shares_v5', { projectId: mate.caseId })).find((e) => e.teamArtifactId === artifactId);
    assert.ok(mateDoc, 'the teammate joined the artifact');
    await saveDocument(peer.invoke, mate.workspaceId, mateDoc.localDocumentId, '# 尽调报告\n\n甲公司注册资本一千万元，已实缴。\n');
    await peer.invoke('team_set_artifact_sharing_v5', { projectId: mate.caseId, documentId: mateDoc.localDocumentId, enabled: true });
    const theirs = await until('the leader holds the teammate\'s version', async () => {
      await sync(invoke);
      return (await versionsOf(invoke, artifactId)).versions.find((v) => v.authorMemberId === mateId);
    }, 90000);
    mateSha = theirs.versionSha256;
    assert.equal(theirs.parentSha256, firstSha, 'made from the leader\'s version');
    assert.equal(theirs.basedOnMine, true);

    await openRoute(page, info, `/team-artifacts?project=${own.caseId}`);
    const entry = page.locator(`[data-testid="artifact-entry"][data-document="${reportId}"]`);
    await entry.getByTestId('artifact-open').click();
    const row = versionRow(page, mateSha);
    await row.waitFor({ timeout: 30000 });
    assert.match(await row.textContent(), /基于我的版本/);
    await row.getByTestId('version-body').click();
    await page.getByTestId('version-body-text').waitFor({ timeout: 30000 });
    assert.match(await page.getByTestId('version-body-text').textContent(), /已实缴/);

    // The document changes behind the page.
    const before = (await invoke('team_list_artifact_shares_v5', { projectId: own.caseId })).find((e) => e.localDocumentId === reportId).localRevision;
    await saveDocument(invoke, own.workspaceId, reportId, '# 尽调报告\n\n甲公司注册资本一千万元。李律师补了一句。\n');
    await versionRow(page, mateSha).getByTestId('version-adopt').click();
    await page.getByTestId('artifacts-note').waitFor({ timeout: 30000 });
    assert.equal(await noteText(page),
      `本机文稿已改到第 ${before + 1} 版（页面读到的是第 ${before} 版），没有覆盖。请刷新后再决定是否采用。`);
    assert.equal(await page.locator('.el-alert--warning[data-testid="artifacts-note"]').count(), 1);

    // The page read the document again: adopting now writes it.
    await versionRow(page, mateSha).getByTestId('version-adopt').click();
    await until('the adoption is noted', async () => (await noteText(page)).startsWith('已采用'), 30000);
    assert.match(await noteText(page), new RegExp(`^已采用：本机 v\\d+ 采自 王律师 的 ${mateSha.slice(0, 8)}$`));
    await until('the version shows as adopted', async () => /已采用为本机 v\d+/.test(await versionRow(page, mateSha).textContent()), 30000);
    assert.deepEqual(problems, []);
  });

  await check('团队成果: review mode "peer" refuses the teammate\'s adoption until the owner approves', async (page, problems) => {
    assert.ok(mateSha, 'the teammate\'s version was adopted');
    await openRoute(page, info, `/team-artifacts?project=${own.caseId}`);
    await page.getByTestId('artifacts-mode-peer').click();
    await until('the mode is peer', async () =>
      (await page.getByTestId('artifacts-review-mode').getAttribute('data-mode')) === 'peer', 30000);
    assert.equal(await noteText(page), '复核方式已改为：负责人批准后采用');
    await assert.rejects(invoke('team_set_project_review_mode_v5', { projectId: project.teamProjectId, mode: 'Peer' }), /复核模式无效/);

    // The leader's next version, published with the next round.
    const nextBody = '# 尽调报告\n\n甲公司注册资本一千万元，已实缴。另查明公司股权不存在质押或冻结。\n';
    await saveDocument(invoke, own.workspaceId, reportId, nextBody);
    const next = await until('the leader publishes its next version', async () => {
      await sync(invoke);
      return (await versionsOf(invoke, artifactId)).versions.find((v) =>
        v.authorMemberId === leaderId && v.byteSize === Buffer.byteLength(nextBody));
    }, 90000);
    const blocked = await until('the teammate holds it, blocked', async () => {
      await sync(peer.invoke);
      const list = await versionsOf(peer.invoke, artifactId);
      return list.reviewMode === 'peer' && list.versions.find((v) => v.versionSha256 === next.versionSha256);
    }, 90000);
    assert.equal(blocked.canAdopt, false);

    const matePage = await page.context().newPage();
    await openRoute(matePage, peer.info, `/team-artifacts?project=${mate.caseId}`);
    await matePage.locator(`[data-testid="artifact-entry"][data-artifact="${artifactId}"]`).getByTestId('artifact-open').click();
    const theirRow = versionRow(matePage, next.versionSha256);
    await theirRow.waitFor({ timeout: 30000 });
    assert.equal((await theirRow.getByTestId('version-blocked').textContent()).trim(), '这一版还没经项目负责人复核');
    assert.ok(await theirRow.getByTestId('version-adopt').isDisabled());
    assert.equal(await matePage.getByTestId('version-approve').count(), 0, 'only the owner reviews');
    const mateDoc = (await peer.invoke('team_list_artifact_shares_v5', { projectId: mate.caseId })).find((e) => e.teamArtifactId === artifactId);
    await peer.invoke('team_get_artifact_body_v5', {
      projectId: mate.caseId, teamArtifactId: artifactId, versionSha256: next.versionSha256, authorMemberId: leaderId, authorDeviceId: next.authorDeviceId,
    });
    await assert.rejects(peer.invoke('team_adopt_artifact_version_v5', {
      projectId: mate.caseId, teamArtifactId: artifactId, versionSha256: next.versionSha256, authorMemberId: leaderId,
      authorDeviceId: next.authorDeviceId, expectedRevision: mateDoc.localRevision, requestId: crypto.randomUUID(),
    }), /这一版还没经项目负责人复核/);
    await assert.rejects(peer.invoke('team_review_artifact_version_v5', {
      projectId: mate.caseId, teamArtifactId: artifactId, versionSha256: next.versionSha256, approve: true,
    }), /只有项目负责人可以复核成果版本/);

    // The owner approves it on the page.
    await page.locator(`[data-testid="artifact-entry"][data-document="${reportId}"]`).getByTestId('artifact-open').click();
    const ownRow = versionRow(page, next.versionSha256);
    await ownRow.waitFor({ timeout: 30000 });
    await ownRow.locator('input[data-testid="version-review-note"], [data-testid="version-review-note"] input').first().fill('可以采用');
    await ownRow.getByTestId('version-approve').click();
    await until('approved', async () => (await versionRow(page, next.versionSha256).getByTestId('version-review').textContent()).trim() === '负责人已通过', 30000);
    const approved = (await versionsOf(invoke, artifactId)).versions.find((v) => v.versionSha256 === next.versionSha256);
    assert.equal(approved.reviewNote, '可以采用');

    await until('the teammate may adopt it', async () => {
      await sync(peer.invoke);
      return (await versionsOf(peer.invoke, artifactId)).versions.find((v) => v.versionSha256 === next.versionSha256)?.canAdopt;
    }, 90000);
    await openRoute(matePage, peer.info, `/team-artifacts?project=${mate.caseId}`);
    await matePage.locator(`[data-testid="artifact-entry"][data-artifact="${artifactId}"]`).getByTestId('artifact-open').click();
    await versionRow(matePage, next.versionSha256).getByTestId('version-adopt').click();
    await until('the teammate adopted it', async () =>
      (await matePage.getByTestId('artifacts-note').textContent().catch(() => '')).startsWith('已采用'), 30000);
    assert.match((await matePage.getByTestId('artifacts-note').textContent()).trim(),
      new RegExp(`^已采用：本机 v\\d+ 采自 李律师 的 ${next.versionSha256.slice(0, 8)}$`));
    await matePage.close();
    assert.deepEqual(problems, []);
  });

  await check('尽调项目 → 团队: activity, progress, sync state, and the teammate\'s confirmations adopted', async (page, problems) => {
    await until('both copies indexed their materials', async () => {
      const counts = await Promise.all([[invoke, own.caseId], [peer.invoke, mate.caseId]].map(async ([call, id]) =>
        (await call('list_diligence_index_cards_v5', { input: { projectId: id } })).total));
      return counts.every((n) => n >= 2);
    }, 180000);
    // Both computers have the licence proposed for the same item; only the
    // teammate has the articles proposed for theirs.
    proposeMatch(info.dataRoot, own.caseId, '历史沿革及基本文件', '营业执照.txt');
    proposeMatch(peer.dataRoot, mate.caseId, '历史沿革及基本文件', '营业执照.txt');
    proposeMatch(peer.dataRoot, mate.caseId, '组织机构与三会', '公司章程.txt');
    for (const title of ['历史沿革及基本文件', '组织机构与三会']) {
      const [match] = (await checklistRow(peer.invoke, mate.caseId, title)).matches;
      await peer.invoke('review_diligence_checklist_match_v5', {
        input: { projectId: mate.caseId, matchId: match.matchId, disposition: 'confirmed', expectedRevision: match.revision },
      });
    }
    await until('the leader lists both confirmations', async () => {
      await sync(invoke);
      return (await invoke('team_diligence_peer_confirmations_v5', { projectId: own.caseId })).length === 2;
    }, 90000);

    await openRoute(page, info, `/diligence/${own.caseId}`);
    const confirmations = page.getByTestId('team-confirmation');
    await confirmations.first().waitFor({ timeout: 30000 });
    assert.equal(await confirmations.count(), 2);
    const licence = confirmations.filter({ hasText: '历史沿革及基本文件' });
    const articles = confirmations.filter({ hasText: '组织机构与三会' });
    assert.equal((await licence.getByTestId('team-confirmation-member').textContent()).trim(), '王律师');
    assert.match(await licence.getByTestId('team-confirmation-material').textContent(), /营业执照\.txt/);
    assert.equal((await articles.getByTestId('team-confirmation-blocked').textContent()).trim(), '本机没有这份材料的候选匹配，无法采纳');
    assert.equal(await articles.getByTestId('team-confirmation-adopt').count(), 0);

    // The team side of the project.
    const progress = page.locator(`[data-testid="team-progress-member"][data-member="${mateId}"]`);
    await progress.waitFor({ timeout: 30000 });
    assert.equal((await progress.getByTestId('team-progress-name').textContent()).trim(), '王律师');
    assert.ok(await page.locator('[data-testid="team-activity-item"][data-event="match_confirmed"]').count() >= 1);
    assert.match(await page.getByTestId('team-sync-last').textContent(), /^上次同步：/);
    assert.equal((await page.getByTestId('team-sync-rejected').textContent()).trim(), '没有拒收的团队事件');

    await licence.getByTestId('team-confirmation-adopt').click();
    await page.getByTestId('team-note').waitFor({ timeout: 30000 });
    assert.equal((await page.getByTestId('team-note').textContent()).trim(), '已采纳王律师对「历史沿革及基本文件」的确认');
    const adopted = (await checklistRow(invoke, own.caseId, '历史沿革及基本文件')).matches;
    assert.deepEqual(adopted.map((m) => m.disposition), ['confirmed']);
    await until('the adopted item leaves the list', async () => (await page.getByTestId('team-confirmation').count()) === 1, 30000);

    await page.getByTestId('team-confirmations-adopt-all').click();
    await until('adopt-all noted', async () => (await page.getByTestId('team-note').textContent()).startsWith('已采纳 0 项'), 30000);
    assert.equal((await page.getByTestId('team-note').textContent()).trim(),
      '已采纳 0 项，跳过 1 项（组织机构与三会：本机没有这份材料的候选匹配，无法采纳）');
    assert.deepEqual(problems, []);
  });
} finally {
  await peer.stop();
}
await finish();
