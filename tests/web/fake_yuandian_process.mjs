// The legal-data stand-in program (QM_FAKE_YUANDIAN) for the page tests: it
// is started on 127.0.0.1, and its settings (keys, balances, scripted
// answers) are changed one command a line; `use(dataRoot)` points the
// program's legal-data address at it.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export async function startFakeYuandian() {
  const program = process.env.QM_FAKE_YUANDIAN;
  if (!program) {
    console.error('the page test needs QM_FAKE_YUANDIAN (the legal-data stand-in program)');
    process.exit(2);
  }
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const port = Number(await next());
  const url = `http://127.0.0.1:${port}`;
  async function command(...words) {
    const answer = next();
    child.stdin.write(`${words.join(' ')}\n`);
    const line = await answer;
    if (line.startsWith('error')) throw new Error(`fake legal-data service: ${line}`);
    return line;
  }
  return {
    url,
    command,
    count: async (path) => Number(await command('count', path)),
    use(dataRoot) {
      const path = join(dataRoot, 'v5', 'settings.json');
      const v5 = JSON.parse(readFileSync(path, 'utf8'));
      v5.service_endpoints = { ...(v5.service_endpoints ?? {}), yuandian_base_url: url };
      writeFileSync(path, JSON.stringify(v5, null, 2), { mode: 0o600 });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}
