// The workbench's attachment panel and material viewer against the real
// program, in a standalone workspace: a folder the test builds is added by
// its path (a PDF with a text layer read at once, a recording kept as not
// readable yet, ".DS_Store" in neither list), a file added again is listed
// as skipped with the intake's reason, a name with a slash is refused with
// the command's text and kept, a rename and a removal (asked first) land;
// the viewer shows the recognised text and the original drawn from its
// bytes, the window's allow answers an address on the program's scheme, and
// the original is handed to the desktop: on a private session bus
// (QM_DESKTOP_STANDINS names the stand-ins) the file manager is asked to
// show it and the default application of the test opens it; without one,
// the page shows the command's refusal. A new recognition, plain and without
// watermark, runs through the text worker and the row follows it to its stored
// outcome. A picture of text is queued, recognised on our box by the worker
// and shown with its text. The transcription button shows the command's own answer.
//
//   node workbench_attachment_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { runtimeInfo, startBrowser, openRoute, field, invoker, until, useOurBox, writePdf } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '钱九咨询材料');
mkdirSync(join(folder, '往来'), { recursive: true });
// Long enough for its text layer to be taken as it is.
const clauses = [
  '出借人钱九，借款人孙十，双方本着平等自愿、诚实信用的原则，经协商一致，订立本借款合同，共同遵守。',
  '第一条 借款金额：人民币十万元整，出借人于本合同签订之日起三日内以银行转账方式支付至借款人指定账户。',
  '第二条 借款期限：自二〇二三年六月一日起至二〇二四年五月三十一日止，共计一年，借款人应按期归还本金。',
  '第三条 借款利息：年利率百分之六，按季度支付，每季度末月的二十日为付息日，逾期付息按日加收万分之五的违约金。',
  '第四条 违约责任：借款人未按期归还本金或支付利息的，出借人有权要求借款人提前归还全部借款，并承担为实现债权所支出的律师费、诉讼费等费用。',
  '第五条 争议解决：因本合同发生的争议，双方应协商解决；协商不成的，任何一方均可向出借人住所地人民法院提起诉讼。',
  '第六条 本合同一式两份，双方各执一份，自双方签字之日起生效。',
];
await writePdf(join(folder, '借款合同.pdf'), [`<h2>借款合同</h2>${clauses.map((c) => `<p>${c}</p>`).join('')}`]);
writeFileSync(join(folder, '往来', '情况说明.txt'), '孙十于二〇二四年五月起未按约付息，钱九多次催告无果。');
writeFileSync(join(folder, '录音.m4a'), Buffer.from('not really audio, only its name matters to the intake'));
writeFileSync(join(folder, '.DS_Store'), Buffer.alloc(64, 1));

// The desktop stand-ins, when the test runs on its own session bus: the
// file manager on the bus, and a default application for PDFs that writes
// down what it was given (GIO reads both from the test's home).
const standinsProgram = process.env.QM_DESKTOP_STANDINS;
const withDesktop = Boolean(standinsProgram && process.env.DBUS_SESSION_BUS_ADDRESS);
const record = join(work, 'desktop-record');
let standins = null;
if (withDesktop) {
  writeFileSync(record, '');
  const home = process.env.HOME;
  const apps = join(process.env.XDG_DATA_HOME || join(home, '.local', 'share'), 'applications');
  const config = process.env.XDG_CONFIG_HOME || join(home, '.config');
  mkdirSync(apps, { recursive: true });
  mkdirSync(config, { recursive: true });
  const opener = join(work, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf 'open %s\\n' "$1" >>'${record}'\n`);
  chmodSync(opener, 0o755);
  writeFileSync(join(apps, 'qm-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${opener} %f\nMimeType=application/pdf;\nNoDisplay=true\n`);
  writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\napplication/pdf=qm-test-opener.desktop\n');
  standins = spawn(standinsProgram, [record], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    standins.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    standins.on('exit', (code) => reject(new Error(`desktop stand-ins ended with ${code}`)));
  });
}
const recorded = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n') : []);

const { check, finish } = await startBrowser();

const created = await invoke('create_ai_workspace_v5', { title: '钱九借款咨询', kind: 'research' });
const workspaceId = created.workspaceId;
assert.ok(workspaceId, 'the workspace was made');
const row = (page, name) => page.getByTestId('attachment').filter({ has: page.getByTestId('attachment-open').getByText(name, { exact: true }) });
const attachments = async () => {
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  return snap.items.filter((i) => i.kind === 'source');
};
async function addThroughPage(page, paths) {
  await field(page, 'attachment-paths').fill(paths.join('\n'));
  await page.getByTestId('attachment-add-submit').click();
  await page.locator('[data-testid="attachment-add-result"], [data-testid="attachment-add-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('attachment-add-error').count()) assert.fail(await page.getByTestId('attachment-add-error').textContent());
}

await check('添加: a folder is taken in (text read at once, a recording kept unread, system files in neither list); a file added again is skipped with its reason', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('attachments-empty').waitFor({ timeout: 30000 });
  await addThroughPage(page, [folder]);
  assert.match(await page.getByTestId('attachment-add-result').textContent(), /已添加 3 个附件/);
  assert.equal(await page.getByTestId('attachment-skipped-entry').count(), 0);

  await row(page, '借款合同.pdf').waitFor({ timeout: 15000 });
  assert.match(await row(page, '借款合同.pdf').getByTestId('attachment-status').textContent(), /已识别|待复核/);
  assert.equal((await row(page, '录音.m4a').getByTestId('attachment-status').textContent()).trim(), '不支持识别');
  // A recording offers its transcription, and nothing else to run.
  assert.equal(await row(page, '录音.m4a').getByTestId('attachment-transcribe').count(), 1);
  assert.equal(await row(page, '录音.m4a').getByTestId('attachment-retry').count(), 0);
  assert.equal(await row(page, '往来/情况说明.txt').count(), 1);
  const shown = await page.getByTestId('attachment-open').allTextContents();
  assert.ok(!shown.some((t) => t.includes('.DS_Store')), `system file listed: ${shown}`);

  await addThroughPage(page, [join(folder, '借款合同.pdf')]);
  const skipped = page.getByTestId('attachment-skipped-entry');
  assert.equal(await skipped.count(), 1);
  assert.equal(await skipped.getAttribute('data-name'), '借款合同.pdf');
  assert.equal((await skipped.getByTestId('attachment-skipped-reason').textContent()).trim(), '该材料已经在当前工作区');
  assert.match(await page.getByTestId('attachment-add-result').textContent(), /1 个未添加/);
  assert.equal((await attachments()).length, 3);
  assert.deepEqual(problems, []);
});

await check('重命名与移除: a slash is refused with the command\'s text and the name kept; a rename lands; a removal is asked first', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  const note = row(page, '往来/情况说明.txt');
  await note.waitFor({ timeout: 30000 });
  await note.getByTestId('attachment-rename').click();
  await field(page, 'attachment-name-input').fill('往来/说明');
  await page.getByTestId('attachment-name-save').click();
  await page.getByTestId('attachment-name-error').waitFor();
  assert.equal((await page.getByTestId('attachment-name-error').textContent()).trim(), '材料名称不能包含斜杠：那会被当成目录层级');
  assert.equal(await field(page, 'attachment-name-input').inputValue(), '往来/说明');
  await field(page, 'attachment-name-input').fill('  催告情况说明.txt  ');
  await page.getByTestId('attachment-name-save').click();
  await row(page, '催告情况说明.txt').waitFor({ timeout: 15000 });
  assert.ok((await attachments()).some((i) => i.title === '催告情况说明.txt'));

  // Asked first: kept when the lawyer says no, gone when yes.
  const renamed = row(page, '催告情况说明.txt');
  await renamed.getByTestId('attachment-remove').click();
  await page.locator('.el-message-box__btns .el-button:not(.el-button--primary)').click();
  await page.waitForTimeout(300);
  assert.equal(await renamed.count(), 1);
  await renamed.getByTestId('attachment-remove').click();
  await page.locator('.el-message-box__btns .el-button--primary').click();
  await until('the attachment is gone', async () => (await row(page, '催告情况说明.txt').count()) === 0, 15000);
  const left = await attachments();
  assert.deepEqual(left.map((i) => i.title).sort(), ['借款合同.pdf', '录音.m4a']);
  // The file on disk is untouched.
  assert.ok(existsSync(join(folder, '往来', '情况说明.txt')));
  assert.deepEqual(problems, []);
});

await check('查看: the viewer shows the recognised text and the original; the window\'s allow answers the program\'s own address', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await row(page, '借款合同.pdf').getByTestId('attachment-open').click();
  await page.getByTestId('material-viewer').waitFor({ timeout: 15000 });
  await page.getByTestId('material-derived-text').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('material-derived-text').textContent(), /出借人钱九/);

  await page.locator('.el-tabs__item').filter({ hasText: /^原件$/ }).click();
  await page.locator('[data-testid="pdf-pages"] canvas').first().waitFor({ timeout: 30000 });

  const item = (await attachments()).find((i) => i.title === '借款合同.pdf');
  const selected = await invoke('workbench_select_item_v5', { workspaceId, itemId: item.id });
  const { attachmentId, contentKey } = selected.material.access;
  const allowed = await invoke('workbench_allow_material_original_v5', { workspaceId, attachmentId, contentKey });
  assert.equal(allowed.contentKey, contentKey);
  assert.equal(allowed.sourcePath, join(folder, '借款合同.pdf'));
  assert.ok(allowed.originalUrl.startsWith('quillmark://localhost/material-original/'), allowed.originalUrl);
  assert.deepEqual(problems, []);
});

await check('桌面: reveal and open hand the original to the desktop, or show the command\'s refusal', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await row(page, '借款合同.pdf').getByTestId('attachment-open').click();
  await page.getByTestId('material-viewer').waitFor({ timeout: 15000 });
  const pdf = join(folder, '借款合同.pdf');

  await page.getByTestId('material-reveal').click();
  await page.getByTestId('material-desk-note').waitFor({ timeout: 15000 });
  const revealed = (await page.getByTestId('material-desk-note').textContent()).trim();
  await page.getByTestId('material-open').click();
  await until('the open is answered', async () => /打开/.test(await page.getByTestId('material-desk-note').textContent()), 15000);
  const opened = (await page.getByTestId('material-desk-note').textContent()).trim();
  if (withDesktop) {
    assert.equal(revealed, '已在文件管理器中显示原件。');
    assert.equal(opened, '已用系统程序打开原件。');
    await until('the file manager was asked', async () => recorded().includes(`show-items ${pathToFileURL(pdf).href}`), 15000);
    await until('the default application got the original', async () => recorded().includes(`open ${pdf}`), 15000);
  } else {
    assert.equal(revealed, '未能在文件管理器中显示原件：material_access_reveal_failed');
    assert.equal(opened, '未能打开原件：material_access_open_failed');
  }
  assert.deepEqual(problems, []);
});

await check('重新抽取: a new recognition of a read PDF runs through the worker, the row follows its events to the outcome the snapshot stores', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  const pdf = row(page, '借款合同.pdf');
  await pdf.waitFor({ timeout: 30000 });
  const item = (await attachments()).find((i) => i.title === '借款合同.pdf');
  await pdf.getByTestId('attachment-retry').click();
  await pdf.getByTestId('attachment-action-note').waitFor({ timeout: 15000 });
  assert.equal((await pdf.getByTestId('attachment-action-note').textContent()).trim(), '已排入重新识别，完成后这里会更新。');
  // The worker takes the row up at once; the page shows each state it announces and
  // ends on the stored outcome (this program has no OCR engine set up, so a failure
  // shows its own text).
  const finished = async () => {
    const snap = (await attachments()).find((i) => i.id === item.id);
    const shown = await page.locator(`[data-testid="attachment"][data-attachment-id="${item.id}"]`).getAttribute('data-status');
    return snap && ['ready', 'review', 'failed'].includes(snap.status) && shown === snap.status ? snap : null;
  };
  await until('the new recognition has ended', finished, 60000);
  const stored = await finished();
  console.log(`new recognition: ${stored.status} ${stored.lastError ?? ''}`);
  if (stored.status === 'failed') {
    const note = (await page.locator(`[data-testid="attachment"][data-attachment-id="${item.id}"]`).getByTestId('attachment-note').textContent()).trim();
    assert.ok(note.length > 0 && note !== '原因不明', `failure shown without its text: ${note}`);
  }
  // A finished row offers its runs again; the de-watermarked one is accepted the same way.
  const again = page.locator(`[data-testid="attachment"][data-attachment-id="${item.id}"]`);
  const before = (await invoke('workbench_shell_snapshot_v5', { workspaceId })).items.find((i) => i.id === item.id);
  await again.getByTestId('attachment-dewatermark').click();
  await until('the de-watermarked recognition was queued', async () =>
    /已排入重新识别/.test((await again.getByTestId('attachment-action-note').textContent()) ?? ''), 15000);
  await until('the de-watermarked recognition has ended', finished, 60000);
  assert.ok(before, 'the row was listed before the second run');
  assert.deepEqual(problems, []);
});

await check('扫描件: a picture of text is queued, recognised on our box by the worker, and the row follows it to its text', async (page, problems) => {
  await useOurBox(page, info);
  const picture = join(work, '催款通知.png');
  const shot = await page.context().newPage();
  await shot.setViewportSize({ width: 1000, height: 360 });
  await shot.setContent('<!doctype html><meta charset="utf-8"><body style="margin:40px;background:#fff;color:#000;font-size:34px">' +
    '<p>催款通知：孙十应于二〇二四年六月三十日前归还借款本金十万元及利息。</p></body>');
  await shot.screenshot({ path: picture });
  await shot.close();

  await openRoute(page, info, `/workbench/${workspaceId}`);
  await row(page, '借款合同.pdf').waitFor({ timeout: 30000 });
  // Every status each row shows, in the order shown.
  await page.evaluate(() => {
    window.qmSeen = [];
    const note = (el) => el.dataset?.attachmentId && window.qmSeen.push([el.dataset.attachmentId, el.dataset.status]);
    new MutationObserver((changes) => {
      for (const c of changes) {
        if (c.type === 'attributes') note(c.target);
        for (const n of c.addedNodes ?? []) {
          if (n.nodeType !== 1) continue;
          if (n.matches('[data-testid="attachment"]')) note(n);
          n.querySelectorAll?.('[data-testid="attachment"]').forEach(note);
        }
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-status'] });
  });
  await addThroughPage(page, [picture]);
  assert.match(await page.getByTestId('attachment-add-result').textContent(), /已添加 1 个附件/);
  const item = (await attachments()).find((i) => i.title === '催款通知.png');
  assert.ok(item, 'the picture is listed');
  const shown = () => page.locator(`[data-testid="attachment"][data-attachment-id="${item.id}"]`);
  await until('the picture was recognised', async () => {
    const snap = (await attachments()).find((i) => i.id === item.id);
    return snap && ['ready', 'review', 'failed'].includes(snap.status) && (await shown().getAttribute('data-status')) === snap.status;
  }, 120000);
  const stored = (await attachments()).find((i) => i.id === item.id);
  assert.ok(['ready', 'review'].includes(stored.status), `recognition ended ${stored.status}: ${stored.lastError ?? ''}`);
  const seen = (await page.evaluate(() => window.qmSeen)).filter(([id]) => id === item.id).map(([, s]) => s)
    .filter((s, i, all) => i === 0 || all[i - 1] !== s);
  // The worker may take the row up before the page has drawn it as queued.
  const order = ['queued', 'processing', stored.status];
  assert.ok(seen.includes('processing') && seen.at(-1) === stored.status, `statuses shown: ${seen}`);
  assert.deepEqual(seen, order.slice(order.indexOf(seen[0])), `statuses shown: ${seen}`);

  await shown().getByTestId('attachment-open').click();
  await page.getByTestId('material-derived-text').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('material-derived-text').textContent(), /催款通知/);
  assert.deepEqual(problems, []);
});

await check('音频转写: the button calls the transcription and shows its own answer', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  const recording = row(page, '录音.m4a');
  await recording.waitFor({ timeout: 30000 });
  const item = (await attachments()).find((i) => i.title === '录音.m4a');
  // No speech-to-text channel is set up here, so the command refuses.
  const answer = await invoke('workbench_transcribe_attachment_v5', { workspaceId, attachmentId: item.id }).then(
    () => assert.fail('transcribed without a channel'),
    (err) => err.message.replace(/^workbench_transcribe_attachment_v5: /, ''),
  );
  await recording.getByTestId('attachment-transcribe').click();
  await recording.getByTestId('attachment-action-note').waitFor({ timeout: 15000 });
  const refusal = JSON.parse(answer);
  const text = typeof refusal === 'string' ? refusal : refusal.message;
  const shown = (await recording.getByTestId('attachment-action-note').textContent()).trim();
  assert.ok(shown.startsWith('音频转写未完成：') && shown.length > '音频转写未完成：'.length, shown);
  // The page names settings menus as its own settings page does; other texts stand as they are.
  if (!text.includes('设置')) assert.equal(shown, `音频转写未完成：${text}`);
  assert.deepEqual(problems, []);
});

console.log(withDesktop ? 'desktop: the stand-ins on a private session bus' : 'desktop: none, refusals checked');
if (standins) standins.kill('SIGTERM');
await finish();
