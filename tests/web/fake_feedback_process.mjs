// The feedback back-end stand-in program (QM_FAKE_FEEDBACK) for the page
// tests: started on 127.0.0.1; `state()` answers its rows, stored objects and
// the requests it received, `makerReply` adds the maker's answer to a ticket,
// and `use(dataRoot)` points a program's service settings at it. `env` is
// the stand-in's environment.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export async function startFakeFeedback(folder, env = process.env) {
  const program = process.env.QM_FAKE_FEEDBACK;
  if (!program) {
    console.error('the page test needs QM_FAKE_FEEDBACK (the feedback back-end stand-in program)');
    process.exit(2);
  }
  const addressFile = join(folder, 'fake-feedback-address');
  const child = spawn(program, [addressFile], { stdio: ['ignore', 'inherit', 'inherit'], env });
  const deadline = Date.now() + 30000;
  while (!existsSync(addressFile)) {
    if (child.exitCode !== null) throw new Error(`the feedback stand-in ended with ${child.exitCode}`);
    if (Date.now() > deadline) throw new Error('the feedback stand-in gave no address');
    await new Promise((r) => setTimeout(r, 100));
  }
  const [url, key] = readFileSync(addressFile, 'utf8').trim().split(' ');
  async function control(name, init = {}) {
    const r = await fetch(`${url}/__control/${name}`, init);
    const text = await r.text();
    if (!r.ok) throw new Error(`feedback stand-in ${name}: ${r.status} ${text}`);
    return JSON.parse(text);
  }
  return {
    url,
    key,
    state: () => control('state'),
    makerReply: (reportId, body) =>
      control('maker-reply', { method: 'POST', body: JSON.stringify({ report_id: reportId, body }) }),
    use(dataRoot) {
      const path = join(dataRoot, 'v5', 'settings.json');
      const v5 = JSON.parse(readFileSync(path, 'utf8'));
      v5.service_endpoints = { ...(v5.service_endpoints ?? {}), hosted_backend_base_url: url, hosted_backend_client_key: key };
      writeFileSync(path, JSON.stringify(v5, null, 2), { mode: 0o600 });
    },
    close() {
      if (child.exitCode !== null) return Promise.resolve();
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      return ended;
    },
  };
}
