// 破产 → 团队飞书表, against the real program with the Feishu tool's
// stand-in as its tool: without a team Base the page offers to generate one;
// when the Base creation's answer is lost the recovery panel shows at once;
// a restart after checking in Feishu generates again, and when that answer
// is lost too the panel asks again, without the spent confirmation; the Base
// adopted from its pasted link goes on until a table's answer is lost, and
// "继续生成（已完成 n / 9）" takes that table over and ends with 9 of 9 tables
// and one Base; a push of the local work reports its
// progress from the total on; an item whose create got an error back (the
// record may or may not have been made) waits to be checked, and its retry,
// which pushes that item alone, is refused within five minutes of the
// create; sharing refuses eleven addresses and shares with two after the
// preview.
//
//   node bankruptcy_team_base_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventStream, field, invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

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
const members = () =>
  (existsSync(join(state, 'members.log')) ? readFileSync(join(state, 'members.log'), 'utf8').split('\n') : []).filter(Boolean);

const invoke = invoker(info);
const open = async (page) => {
  await openRoute(page, info, '/bankruptcy/team-base');
  await page.locator('[data-testid="bankruptcy-team-base"][data-state="loaded"]').waitFor({ timeout: 60000 });
};

const { check, finish } = await startBrowser();

// The next answers of the stand-in, scripted; earlier scripts and their use
// counts go.
const script = (rules) => {
  for (const f of readdirSync(state)) if (/^fault-\d+\.(count|seen)$/.test(f)) rmSync(join(state, f));
  writeFileSync(join(state, 'faults.json'), JSON.stringify(rules));
};
const lost = (verb, extra = {}) => ({
  match: ['base', verb], times: 1, exit: 1, ...extra,
  stderr: JSON.stringify({ ok: false, error: { type: 'network', message: 'reset' } }),
});
const bases = () => readdirSync(join(state, 'bases')).map((f) => f.replace(/\.json$/, ''));

await check('generation without receipts: restart, then adopt, then continue from n of 9 to 9 of 9', async (page, problems) => {
  // The Base creation's answer is lost and nothing was made.
  script([lost('+base-create')]);
  await open(page);
  await page.getByTestId('team-none').waitFor();
  await page.getByTestId('team-create').click();
  await page.getByTestId('team-recovery').waitFor({ timeout: 120000 });
  assert.match(await page.getByTestId('team-error').innerText(), /^生成结果待核对。/);
  assert.equal(await page.getByTestId('team-create').count(), 0);
  assert.deepEqual(bases(), []);

  // Checked in Feishu: nothing there, so restart. This time the Base is
  // made but its answer lost again: the panel asks once more.
  script([lost('+base-create', { apply: true })]);
  await page.getByTestId('recovery-restart').click();
  await page.locator('[data-testid="recovery-preview"][data-action="restart"]').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('recovery-message').innerText(), '确认您已在飞书核对，没有生成成功。确认后会重新生成一份团队飞书表。');
  await page.getByTestId('recovery-confirm').click();
  // The confirmation is spent either way; the page reads the status again.
  await page.getByTestId('recovery-preview').waitFor({ state: 'detached', timeout: 120000 });
  await page.getByTestId('team-error').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('team-error').innerText(), /^生成结果待核对。/);
  await page.getByTestId('team-recovery').waitFor();
  const made = bases();
  assert.equal(made.length, 1);

  // Adopt the Base Feishu did make; one of its tables is made but its
  // answer lost, so the generation stops part-way.
  script([lost('+table-create', { after: 3, apply: true })]);
  await page.getByTestId('recovery-link').fill(`https://acme.feishu.cn/base/${made[0]}?table=tbl1#x`);
  await page.getByTestId('recovery-adopt').click();
  await page.locator('[data-testid="recovery-preview"][data-action="adopt"]').waitFor({ timeout: 60000 });
  await page.getByTestId('recovery-confirm').click();
  await page.locator('[data-testid="team-error"]', { hasText: '建表结果' }).waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('team-error').innerText(), '建表结果待核对，请点继续生成；卷宗台会先检查同名表。');
  await page.locator('[data-testid="team-status"][data-stage="creating"]').waitFor();
  assert.equal(await page.getByTestId('team-recovery').count(), 0);
  assert.equal(await page.getByTestId('team-tables').innerText(), '4 / 9');
  assert.equal(await page.getByTestId('team-create').innerText(), '继续生成（已完成 4 / 9）');

  // Continued: the table whose answer was lost is taken over, none made twice.
  script([]);
  await page.getByTestId('team-create').click();
  await page.locator('[data-testid="team-status"][data-stage="ready"]').waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('team-tables').innerText(), '9 / 9');
  assert.equal(await page.getByTestId('team-url').innerText(), `https://acme.feishu.cn/base/${made[0]}`);
  assert.equal(await page.getByTestId('team-create').count(), 0);
  assert.deepEqual(bases(), made);  // no second Base
  const names = JSON.parse(readFileSync(join(state, 'bases', `${made[0]}.json`), 'utf8')).tables.map((t) => t.name);
  assert.equal(new Set(names).size, names.length, names.join(','));
  assert.equal(names.length, 9, names.join(','));
  // Opened again from the side bar, the page reads the stored target and
  // offers no second generation.
  await openRoute(page, info, '/bankruptcy');
  await page.locator('[data-nav="bankruptcy-team-base"]').click();
  await page.locator('[data-testid="bankruptcy-team-base"][data-state="loaded"]').waitFor({ timeout: 60000 });
  assert.match(await page.locator('[data-nav="bankruptcy-team-base"]').getAttribute('class'), /is-active/);
  assert.equal(await page.getByTestId('team-tables').innerText(), '9 / 9');
  assert.equal(await page.getByTestId('team-create').count(), 0);
  assert.deepEqual(problems, []);
});

await check('push with progress; an unanswered create waits, and its early retry is refused', async (page, problems) => {
  for (const name of ['甲公司破产清算', '乙公司破产重整'])
    await invoke('bankruptcy_create_local_project', { input: { name, projectType: null, phase: null, note: null } });
  script([{
    match: ['base', '+record-batch-create'], times: 1, exit: 1,
    stderr: JSON.stringify({ ok: false, error: { type: 'validation', message: '字段值不合法' } }),
  }]);
  const events = eventStream(info);
  await open(page);
  await page.getByTestId('push-start').click();
  await page.getByTestId('push-retry').waitFor({ timeout: 120000 });
  const progress = events.filter((e) => e.event === 'bankruptcy-team-base-push-progress').map((e) => e.payload);
  assert.deepEqual(progress.map((p) => [p.completed, p.total]), [[0, 2], [1, 2], [2, 2]]);
  assert.equal(await page.getByTestId('push-count').innerText(), '2 / 2');
  const failed = page.locator('[data-testid="push-item"][data-status="failed"]');
  assert.equal(await failed.count(), 1);
  assert.equal(await failed.getByTestId('push-message').innerText(),
    '推送结果待核对。请先在飞书按卷宗台 ID 核对；满 5 分钟后重试失败项，卷宗台会完整回查后再决定是否重新创建。');
  const key = await failed.getAttribute('data-key');

  await page.getByTestId('push-retry').click();
  await page.locator('[data-testid="push-count"]', { hasText: '1 / 1' }).waitFor({ timeout: 120000 });
  assert.deepEqual(await page.getByTestId('push-item').evaluateAll((rows) => rows.map((r) => [r.dataset.key, r.dataset.status])),
    [[key, 'failed']]);
  assert.equal(await page.getByTestId('push-message').innerText(),
    '此前创建结果仍待核对。距上次发送满 5 分钟后，可再次点击；卷宗台仅在完整回查确认没有记录时再创建一次。');
  assert.deepEqual(problems, []);
});

await check('share: eleven addresses refused, two shared after the preview', async (page, problems) => {
  await open(page);
  const eleven = Array.from({ length: 11 }, (_, i) => `c${i}@example.com`).join(', ');
  await field(page, 'share-emails').fill(eleven);
  await page.getByTestId('share-preview').click();
  await page.getByTestId('team-error').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('team-error').innerText(), '请填写1到10个同事邮箱。');
  assert.deepEqual(members(), []);

  await field(page, 'share-emails').fill('wang@example.com, li@example.com');
  await page.getByTestId('share-preview').click();
  await page.getByTestId('share-preview-result').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('share-list').innerText(), 'wang@example.com、li@example.com');
  assert.deepEqual(members(), []);
  await page.getByTestId('share-confirm').click();
  await page.getByTestId('share-result').first().waitFor({ timeout: 60000 });
  assert.deepEqual(await page.getByTestId('share-result').allInnerTexts(), ['wang@example.com：已分享。', 'li@example.com：已分享。']);
  assert.deepEqual(members().map((line) => line.split(' ').slice(1).join(' ')), ['wang@example.com view', 'li@example.com view']);
  assert.deepEqual(problems, []);
});

await finish();
