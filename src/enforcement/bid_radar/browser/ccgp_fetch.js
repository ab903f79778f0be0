'use strict';
// Page fetcher of 中国政府采购网 for the bid radar: starts the local browser
// through the shared browser-control library and answers one request line
// at a time on standard input with one answer line on standard output.
//
//   first line: {"executablePath": "...", "profileRoot": "...", "headless": true}
//     answer    {"type":"ready"} or {"type":"error","message":"..."} (then exit)
//   then:       {"cmd":"get","id":1,"url":"https://..."}
//     answer    {"type":"page","id":1,"status":200,"url":"...","html":"..."}
//               or {"type":"error","id":1,"message":"..."}
//   and:        {"cmd":"quit"} closes the browser and ends the process.
const path = require('node:path');
const readline = require('node:readline');
const cdp = require(path.join(__dirname, '..', 'enforcement-lookup', 'cdp_page.js'));

const emit = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const log = (text) => process.stderr.write('[ccgp-fetch] ' + text + '\n');

let browser = null;
let page = null;

async function start(req) {
  browser = await cdp.launch({
    executablePath: req.executablePath,
    headless: req.headless !== false,
    profileRoot: req.profileRoot,
    windowSize: '1280,900',
  });
  page = await browser.newPage();
  await page.enableNetwork();
}

async function get(req) {
  page.lastDocumentStatus = null;
  await page.goto(req.url, { timeoutMs: req.timeoutMs || 30000 });
  const html = await page.evaluate(() => document.documentElement ? document.documentElement.outerHTML : '');
  const url = await page.evaluate(() => location.href).catch(() => req.url);
  return { type: 'page', id: req.id, status: page.lastDocumentStatus, url, html };
}

async function quit(code) {
  if (browser) await browser.close().catch(() => {});
  process.exit(code);
}

async function main() {
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  let started = false;
  for await (const line of rl) {
    if (!line.trim()) continue;
    let req;
    try {
      req = JSON.parse(line);
    } catch {
      emit({ type: 'error', message: 'request is not JSON' });
      continue;
    }
    if (!started) {
      try {
        await start(req);
        started = true;
        emit({ type: 'ready' });
      } catch (e) {
        log('browser launch failed: ' + ((e && e.message) || 'unknown'));
        emit({ type: 'error', message: (e && e.message) || 'browser launch failed' });
        await quit(3);
      }
      continue;
    }
    if (req.cmd === 'quit') await quit(0);
    if (req.cmd !== 'get') {
      emit({ type: 'error', id: req.id, message: 'unknown command' });
      continue;
    }
    try {
      emit(await get(req));
    } catch (e) {
      emit({ type: 'error', id: req.id, message: (e && e.message) || 'page load failed' });
    }
  }
  await quit(0);
}

main().catch((e) => {
  log('uncaught: ' + ((e && e.stack) || 'unknown'));
  process.exit(5);
});
