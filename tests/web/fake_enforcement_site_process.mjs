// The enforcement information site stand-in program (QM_FAKE_ENFORCEMENT_SITE)
// for the page tests, on 127.0.0.1. `use(dataRoot)` points the program's
// enforcement site address at it; `script` sets what a credential gets.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export async function startFakeEnforcementSite() {
  const program = process.env.QM_FAKE_ENFORCEMENT_SITE;
  if (!program) {
    console.error('the page test needs QM_FAKE_ENFORCEMENT_SITE (the enforcement site stand-in program)');
    process.exit(2);
  }
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const info = JSON.parse(await next());
  async function command(line) {
    const answer = next();
    child.stdin.write(`${line}\n`);
    const got = await answer;
    if (got.startsWith('error')) throw new Error(`fake enforcement site: ${got}`);
    return got;
  }
  return {
    ...info,
    // page: "shixin", "xgl", "zhzxgk" or "*" for all of them.
    script: (credential, page, s) => command(`script ${credential} ${page} ${JSON.stringify(s)}`),
    pass: () => command('pass'),
    queries: async () => JSON.parse(await command('queries')),
    use(dataRoot) {
      const path = join(dataRoot, 'v5', 'settings.json');
      const v5 = JSON.parse(readFileSync(path, 'utf8'));
      v5.service_endpoints = { ...(v5.service_endpoints ?? {}), enforcement_info_base_url: info.base_url };
      writeFileSync(path, JSON.stringify(v5, null, 2), { mode: 0o600 });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}
