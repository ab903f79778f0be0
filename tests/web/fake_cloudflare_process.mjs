// The Cloudflare stand-in program (QM_FAKE_CLOUDFLARE) for the page tests:
// REST on 127.0.0.1, a wss relay to a headless Chromium that browses its own
// sites as site.test and other.test. `use(dataRoot)` points the program's
// Cloudflare addresses (API, DevTools, trust, page hosts) at it.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export async function startFakeCloudflare() {
  const program = process.env.QM_FAKE_CLOUDFLARE;
  if (!program) {
    console.error('the page test needs QM_FAKE_CLOUDFLARE (the Cloudflare stand-in program)');
    process.exit(2);
  }
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const info = JSON.parse(await next());
  async function command(...words) {
    const answer = next();
    child.stdin.write(`${words.join(' ')}\n`);
    const line = await answer;
    if (line.startsWith('error')) throw new Error(`fake Cloudflare: ${line}`);
    return line;
  }
  return {
    ...info,
    command,
    count: async (method, part) => Number(await command('count', method, part)),
    deletes: async () => Number(await command('deletes')),
    guardrails: async () => JSON.parse(await command('guardrails')),
    use(dataRoot) {
      const path = join(dataRoot, 'v5', 'settings.json');
      const v5 = JSON.parse(readFileSync(path, 'utf8'));
      v5.service_endpoints = {
        ...(v5.service_endpoints ?? {}),
        cloudflare_base_url: info.api_base,
        cloudflare_devtools_domain: info.devtools_domain,
        cloudflare_connect_map: info.connect_map,
        cloudflare_resolve_map: 'site.test=93.184.216.34,other.test=93.184.216.35',
        cloudflare_ca_file: info.ca_file,
      };
      writeFileSync(path, JSON.stringify(v5, null, 2), { mode: 0o600 });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}
