// 设置 → 外部服务 → 滴答清单 and the case page's 待办 against the real
// program on a fresh home, with a stand-in for the Dida365 Open API on
// 127.0.0.1: a wrong API token is refused with the service's answer, a good
// one connects and finds the inbox with a throw-away task; a mirror entry is
// pushed; the case to-do sync previews, switches on and pushes a case's
// to-do into 「案件待办」; a title changed on both sides is pushed from the
// program and waits on the case page as a notice the lawyer acknowledges; a
// calendar entry of the case is pushed into 「开庭与期限」.
//
//   node ticktick_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const token = 'tp_page-token-4471';

// ---- the Open API stand-in
const projects = [{ id: 'inbox-1', name: 'Inbox' }];
const tasks = new Map();
const seen = [];
let next = 0;
let clock = 0;
const stamp = (t) => {
  clock += 1;
  t.etag = `e${clock}`;
  t.modifiedTime = `2030-01-01T00:00:${String(clock % 60).padStart(2, '0')}.000+0000`;
  return t;
};
const api = createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => (raw += c));
  req.on('end', () => {
    const path = req.url.replace(/^\/open\/v1\//, '');
    seen.push(`${req.method} ${path} ${raw}`);
    const reply = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(body === undefined ? '' : JSON.stringify(body));
    };
    if (req.headers.authorization !== `Bearer ${token}`) return reply(401, { errorCode: 'unauthorized' });
    const body = raw ? JSON.parse(raw) : {};
    let m;
    if (req.method === 'GET' && path === 'project') return reply(200, projects);
    if (req.method === 'POST' && path === 'project') {
      const p = { id: `p${++next}`, name: body.name };
      projects.push(p);
      return reply(200, p);
    }
    if (req.method === 'GET' && (m = path.match(/^project\/([^/]+)\/data$/))) {
      return reply(200, { tasks: [...tasks.values()].filter((t) => t.projectId === m[1] && t.status === 0) });
    }
    if ((m = path.match(/^project\/([^/]+)\/task\/([^/]+)\/complete$/)) && req.method === 'POST') {
      const t = tasks.get(m[2]);
      if (!t) return reply(404, {});
      t.status = 2;
      stamp(t);
      return reply(200);
    }
    if ((m = path.match(/^project\/([^/]+)\/task\/([^/]+)$/))) {
      const t = tasks.get(m[2]);
      if (!t || t.projectId !== m[1]) return reply(404, {});
      if (req.method === 'DELETE') {
        tasks.delete(m[2]);
        return reply(200);
      }
      return reply(200, t);
    }
    if (req.method === 'POST' && path === 'task/completed') return reply(200, []);
    if (req.method === 'POST' && path === 'task') {
      const t = stamp({ status: 0, ...body, id: `t${++next}`, projectId: body.projectId ?? 'inbox-1' });
      tasks.set(t.id, t);
      return reply(200, t);
    }
    if ((req.method === 'POST' || req.method === 'PUT') && (m = path.match(/^task\/([^/]+)$/))) {
      const t = tasks.get(m[1]);
      if (!t) return reply(404, {});
      Object.assign(t, body);
      stamp(t);
      return reply(200, t);
    }
    reply(404, {});
  });
});
await new Promise((r) => api.listen(0, '127.0.0.1', r));
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), dida365_base_url: `http://127.0.0.1:${api.address().port}` };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

const { check, finish } = await startBrowser();

async function openTickTick(page) {
  await openRoute(page, info, '/settings/external');
  await page.getByTestId('ticktick-panel').waitFor({ timeout: 30000 });
}

await check('a wrong token is refused; a good one connects and finds the inbox', async (page, problems) => {
  await openTickTick(page);
  await field(page, 'ticktick-token').fill('tp_wrong');
  await page.getByTestId('ticktick-connect').click();
  const error = page.getByTestId('ticktick-error');
  await error.waitFor({ timeout: 30000 });
  assert.equal(
    (await error.locator('.el-alert__title').textContent()).trim(),
    'API 口令无效或无权限(验证失败):清单列表 401:API 口令无效或已失效',
  );
  assert.equal(await field(page, 'ticktick-token').inputValue(), 'tp_wrong', 'the input stays');

  await field(page, 'ticktick-token').fill(`  ${token} `);
  await page.getByTestId('ticktick-connect').click();
  await page.getByTestId('ticktick-connected').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('ticktick-project').textContent()).trim(), '📥 收件箱');
  assert.ok(seen.some((s) => s.startsWith('POST task ') && s.includes('QuillMark·收件箱探测(可删)')));
  assert.ok(seen.some((s) => s.startsWith('DELETE project/inbox-1/task/')));
  assert.equal(tasks.size, 0, 'the probe task is gone');
  const store = readFileSync(join(process.env.XDG_DATA_HOME ?? join(process.env.HOME, '.local/share'), 'app.quillmark.desktop.v5', 'ticktick_sync.json'), 'utf8');
  assert.ok(!store.includes(token), 'no clear token on disk');
  assert.deepEqual(problems, []);
});

await check('a mirror entry is pushed to the inbox', async (page, problems) => {
  await openTickTick(page);
  await page.getByTestId('ticktick-connected').waitFor({ timeout: 30000 });
  await field(page, 'ticktick-item-title').fill('给法官打电话');
  await field(page, 'ticktick-item-due').fill('2030-03-04');
  await page.getByTestId('ticktick-item-add').click();
  await page.getByTestId('ticktick-item').first().waitFor({ timeout: 30000 });
  await page.getByTestId('ticktick-sync-now').click();
  const note = page.getByTestId('ticktick-note');
  await note.waitFor({ timeout: 30000 });
  assert.equal((await note.textContent()).trim(), '同步完成：拉取 0 条，推送 1 条。');
  const pushed = [...tasks.values()].find((t) => t.title === '给法官打电话');
  assert.ok(pushed, 'the task reached the service');
  assert.equal(pushed.dueDate, '2030-03-04T09:00:00+0800');
  assert.deepEqual(problems, []);
});

let caseId = '';
let todoId = '';
await check('case to-dos: preview, switch on, pushed with the case name', async (page, problems) => {
  const folder = join(work, '甲公司诉乙公司买卖合同纠纷');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), '原告甲公司，被告乙公司，请求支付货款十万元。');
  caseId = await importThroughPage(page, info, folder);
  const list = await invoke('list_case_todos_v5', { caseFileId: caseId });
  const made = await invoke('create_case_todo_v5', {
    input: { requestId: 'page-todo-1', caseFileId: caseId, expectedDomainRevision: list.domainRevision, title: '递交证据目录', dueDate: '2030-05-01', note: null },
  });
  todoId = made.todo.id;

  await openTickTick(page);
  await page.getByTestId('case-sync-preview').click();
  await page.getByTestId('case-sync-preview-result').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('case-sync-preview-count').textContent()).trim(), '1');
  await page.getByTestId('case-sync-enable').click();
  await page.getByTestId('case-sync-disable').waitFor({ timeout: 60000 });
  assert.equal((await page.getByTestId('case-sync-status').getAttribute('data-enabled')), 'true');
  const project = projects.find((p) => p.name === '案件待办');
  assert.ok(project, 'the case project was made');
  const task = [...tasks.values()].find((t) => t.projectId === project.id);
  assert.ok(task, 'the to-do reached the service');
  assert.match(task.title, /^【.+】递交证据目录$/);
  assert.deepEqual(task.tags, ['卷宗台']);
  assert.match(task.content, /^卷宗台 · [0-9a-f]{32}$/);
  assert.deepEqual(problems, []);
});

await check('a title changed on both sides is pushed from here and acknowledged on the case page', async (page, problems) => {
  const project = projects.find((p) => p.name === '案件待办');
  const task = [...tasks.values()].find((t) => t.projectId === project.id);
  task.title = task.title.replace('递交证据目录', '远端改的标题');
  stamp(task);
  const list = await invoke('list_case_todos_v5', { caseFileId: caseId });
  await invoke('update_case_todo_v5', {
    input: { requestId: 'page-todo-2', caseFileId: caseId, todoId, expectedDomainRevision: list.domainRevision, title: '本地改的标题', dueDate: '2030-05-01', note: null, status: 'open' },
  });
  await until('the local title reaches the service', async () => {
    await invoke('ticktick_call', { action: 'caseSyncNow', payload: null });
    return tasks.get(task.id).title.endsWith('】本地改的标题');
  }, 60000);

  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '待办' }).click();
  const review = page.getByTestId('todo-sync-review');
  await review.waitFor({ timeout: 30000 });
  assert.equal(await review.getAttribute('data-kind'), 'conflict');
  assert.match(await review.textContent(), /两边都改了，已以本地为准/);
  await page.getByTestId('todo-sync-acknowledge').click();
  await page.getByTestId('todo-sync-reviews').waitFor({ state: 'detached', timeout: 30000 });
  const reviews = await invoke('ticktick_call', { action: 'caseSyncListReviews', payload: { caseFileId: caseId } });
  assert.deepEqual(reviews, []);
  assert.deepEqual(problems, []);
});

await check('hearings and deadlines: the reminder push creates its task in 开庭与期限', async (page, problems) => {
  const due = new Date(Date.now() + 10 * 86400000).toISOString().slice(0, 10);
  await invoke('create_manual_calendar_reminder_v5', { input: { title: '提交代理词', date: due, kind: 'reminder', caseId } });
  await openTickTick(page);
  await page.getByTestId('reminder-sync-preview').click();
  await page.getByTestId('reminder-sync-preview-result').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('reminder-sync-preview-count').textContent()).trim(), '1');
  await page.getByTestId('reminder-sync-enable').click();
  await page.getByTestId('reminder-sync-disable').waitFor({ timeout: 60000 });
  const project = projects.find((p) => p.name === '开庭与期限');
  assert.ok(project, 'the reminder project was made');
  const task = [...tasks.values()].find((t) => t.projectId === project.id);
  assert.ok(task, 'the reminder reached the service');
  assert.match(task.title, /^【.+】提交代理词$/);
  assert.equal(task.dueDate, `${due}T00:00:00+0800`);
  assert.deepEqual(problems, []);
});

await finish();
api.close();
