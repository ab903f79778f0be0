// 接谈 against the real program on a fresh home (no DeepSeek key): the list
// and the create form, the live page's speakers, turns, dictation
// auto-send and a later interrupt mark, the built-in checklist, the state
// editor with its flags, the fast line and the minutes refusing without
// DeepSeek, and the convert dialog on a folder that still holds copies.
//
//   node consultation_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const { check, finish } = await startBrowser();
let consultationId = '';

await check('接谈: the create form keeps its input on a refusal, then opens the live page', async (page, problems) => {
  await openRoute(page, info, '/consultations');
  await page.getByTestId('consultations-empty').waitFor({ timeout: 30000 });
  await field(page, 'create-client').fill('\u3000\u3000');
  await field(page, 'create-cause').fill('民间借贷纠纷');
  await page.getByTestId('create-submit').click();
  await page.getByTestId('create-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('create-error').textContent(), /输入无效/);
  assert.equal(await field(page, 'create-cause').inputValue(), '民间借贷纠纷');
  await field(page, 'create-client').fill('  张三 ');
  await page.getByTestId('create-submit').click();
  await page.getByTestId('consultation-live').waitFor({ timeout: 15000 });
  await until('the title', async () => (await page.getByTestId('live-title').count()) > 0, 15000);
  assert.equal((await page.getByTestId('live-title').textContent()).trim(), '张三');
  assert.equal((await page.getByTestId('live-round').textContent()).trim(), '首轮接谈');
  consultationId = page.url().split('/consultations/')[1];
  // The built-in checklist of the cause of action.
  await until('the checklist', async () => /借条/.test(await page.getByTestId('live-checklist').textContent()), 15000);
  assert.deepEqual(problems, []);
});

await check('接谈: turns by speaker, the fast line without DeepSeek, a later interrupt mark, dictation', async (page, problems) => {
  await openRoute(page, info, `/consultations/${consultationId}`);
  await page.getByTestId('live-statement').waitFor({ timeout: 30000 });
  await page.getByTestId('speaker-client').click();
  await field(page, 'live-statement').fill('他借了我三十万，一直没还');
  await page.getByTestId('live-send').click();
  await until('the client turn', async () => (await page.getByTestId('live-turn').count()) === 1, 15000);
  await page.getByTestId('live-guidance-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('live-guidance-error').textContent(), /接谈提示需要在设置里配置 DeepSeek，当前未配置/);
  await page.getByTestId('speaker-lawyer').click();
  await field(page, 'live-statement').fill('有借条吗？');
  await page.getByTestId('live-send').click();
  await until('the lawyer turn', async () => (await page.getByTestId('live-turn').count()) === 2, 15000);
  // Mark afterwards which client turn the lawyer interrupted.
  const lawyer = page.getByTestId('live-turn').nth(1);
  await lawyer.getByTestId('live-mark-interrupt').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '第 1 句' }).first().click();
  await lawyer.getByTestId('live-turn-interrupts').waitFor({ timeout: 15000 });
  const detail = await invoke('get_consultation', { consultationId });
  assert.equal(detail.turns[1].interruptsTurnId, detail.turns[0].turnId);
  // Dictation: the text is sent on its own once it settles.
  await page.getByTestId('speaker-client').click();
  await page.getByTestId('live-dictation').click();
  await field(page, 'live-statement').click();
  await page.keyboard.type('有借条，是手写的');
  await until('the dictated turn', async () => (await page.getByTestId('live-turn').count()) === 3, 15000);
  assert.equal(await field(page, 'live-statement').inputValue(), '');
  const after = await invoke('get_consultation', { consultationId });
  assert.deepEqual(after.turns.map((t) => t.turnSeq), [1, 2, 3]);
  assert.equal(after.turns[2].statement, '有借条，是手写的');
  assert.deepEqual(problems.filter((p) => !/DeepSeek/.test(p)), []);
});

await check('接谈: the state editor sets the flag of an edited field; finishing needs DeepSeek', async (page, problems) => {
  await openRoute(page, info, `/consultations/${consultationId}`);
  await page.getByTestId('live-editor').waitFor({ timeout: 30000 });
  await field(page, 'edit-opposing').fill('李四');
  await page.getByTestId('edit-save').click();
  await until('saved', async () => (await invoke('get_consultation', { consultationId })).state.opposingParty === '李四', 15000);
  const saved = await invoke('get_consultation', { consultationId });
  assert.equal(saved.state.manualEditFlags.opposingParty, true);
  assert.equal(saved.state.manualEditFlags.clarifiedFacts, false);
  assert.equal(saved.profile.opposingParty, '李四');
  await page.getByTestId('live-finish').click();
  await page.getByTestId('live-action-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('live-action-error').textContent(), /接谈提示需要在设置里配置 DeepSeek/);
  assert.deepEqual(problems.filter((p) => !/DeepSeek/.test(p)), []);
});

await check('接谈: converting into a case, first into a folder that still holds copies', async (page, problems) => {
  await openRoute(page, info, `/consultations/${consultationId}`);
  await page.getByTestId('live-engage').click();
  await page.getByTestId('live-engaged').waitFor({ timeout: 15000 });
  const used = join(work, '中断过的文件夹');
  mkdirSync(join(used, '接谈材料'), { recursive: true });
  writeFileSync(join(used, '接谈材料', '合同.pdf'), 'x');
  await page.getByTestId('live-convert').click();
  await field(page, 'convert-folder').fill(used);
  await field(page, 'convert-title').fill('张三诉李四民间借贷纠纷');
  await page.getByTestId('convert-submit').click();
  await page.getByTestId('convert-error').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('convert-error').textContent(), /上次中断的转案件/);
  assert.equal(await field(page, 'convert-title').inputValue(), '张三诉李四民间借贷纠纷');
  const fresh = join(work, '新案件文件夹');
  mkdirSync(fresh, { recursive: true });
  await field(page, 'convert-folder').fill(fresh);
  await page.getByTestId('convert-submit').click();
  await page.getByTestId('live-converted').waitFor({ timeout: 15000 });
  const detail = await invoke('get_consultation', { consultationId });
  assert.ok(detail.profile.convertedCaseId);
  assert.ok(!existsSync(join(fresh, '接谈材料')));  // no attachments, no folder
  const again = await invoke('convert_consultation_to_case', {
    input: { consultationId, targetMaterialRoot: fresh, title: '另一个', primaryClassification: 'civil_commercial' },
  });
  assert.equal(again.status, 'alreadyConverted');
  assert.deepEqual(problems, []);
});

await check('接谈 commands on the loopback host: codes and sentences', async () => {
  await assert.rejects(invoke('get_consultation', { consultationId: consultationId.toUpperCase() }), /consultation_not_found/);
  await assert.rejects(invoke('get_consultation', { consultationId: `${consultationId} ` }), /consultation_invalid_input/);
  await assert.rejects(invoke('read_consultation_checklist', { causeOfAction: 'a/b' }), /读取咨询询问清单失败：案由不能包含路径片段/);
  await assert.rejects(invoke('schedule_consultation_slow_line', { input: { consultationId: 'x', trigger: 'fast_ready' } }), /慢线任务输入无效/);
  const job = await invoke('schedule_consultation_slow_line', { input: { consultationId, trigger: 'manual_deep' } });
  assert.ok(['queued', 'running', 'failed'].includes(job.state));
  assert.equal((await invoke('list_consultations', { includeArchived: false })).length, 1);
});

await finish();
