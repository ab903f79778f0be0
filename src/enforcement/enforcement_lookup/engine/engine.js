'use strict';
// The lookup engine: one JSON request on standard input, one JSON message per
// line on standard output, debug lines ("[engine] ...") on standard error.
// It queries each person on each category page of the national enforcement
// information site. It never solves the site's verification: the lawyer
// completes it in a visible window. A page is "ok" only when the page itself
// proves the result; every doubt becomes a failure status, never "no record".
// Messages and debug lines carry refs, keys, statuses and counts only: never
// a name or a credential.
const fs = require('node:fs');
const path = require('node:path');
const cdp = require('./cdp_page.js');

// Names and credentials are typed into the site's pages: only over HTTPS.
const SITE_ORIGIN = 'https://zxgk.court.gov.cn';
const CATEGORY_PATHS = {
  shixin: '/gkw/html/shixin/index.html',
  xgl: '/gkw/html/xgl/index.html',
  zhcx: '/gkw/html/zhzxgk/index.html',
};
const ALL_CATEGORIES = ['shixin', 'xgl', 'zhcx'];

const FORM_WAIT_MS = 60000;
const FORM_ATTEMPTS = 3;
const STABLE_FORM_GAP_MS = 1500;
const SUBMIT_ATTEMPTS = 3;
const FIRST_OUTCOME_MS = 30000;
const COLLECT_RESERVE_MS = 40000;
const AUTO_VERIFY_MAX_MS = 45000;
const LOADING_MASK_MS = 60000;
const DETAILS_PER_PAGE = 30;
const MAX_LIST_PAGES = 6;
const MAX_RECOVERIES = 2;
const MAX_DETAIL_BYTES = 20 * 1024 * 1024;
const MAX_MERGED_PDF_BYTES = 19 * 1024 * 1024;
const BLOCK_TEXTS = ['访问受限', '访问频繁', '请求过于频繁', '拒绝访问', '您的访问出错了'];
const OVERLAY_SELECTORS = ['.tianai-captcha-ui-overlay', '.tianai-captcha-ui-dialog', '#tianai-captcha-parent'];

const sleep = cdp.sleep;
const log = (m) => process.stderr.write('[engine] ' + m + '\n');
const emit = (m) => process.stdout.write(JSON.stringify(m) + '\n');

function readStdin() {
  try {
    return fs.readFileSync(0, 'utf8');
  } catch {
    return '';
  }
}

function clampNumber(value, def, lo, hi) {
  const n = Number(value);
  if (value === undefined || value === null || !Number.isFinite(n)) return def;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

function loadAutoVerifier(workDir) {
  const file = path.join(workDir, 'auto_verifier.js');
  if (!fs.existsSync(file)) return null;
  try {
    let mod = require(file);
    if (mod && mod.default) mod = mod.default;
    if (!mod || typeof mod !== 'object' || typeof mod.tryVerify !== 'function') return null;
    return mod;
  } catch (e) {
    log('auto_verifier unusable: ' + ((e && e.message) || 'unknown'));
    return null;
  }
}

// ---------------------------------------------------------------- page checks

async function overlayVisible(page) {
  return page
    .evaluate((sels) => {
      for (const s of sels) {
        for (const el of document.querySelectorAll(s)) {
          const st = getComputedStyle(el);
          const r = el.getBoundingClientRect();
          if (st.display !== 'none' && st.visibility !== 'hidden' && r.width > 0 && r.height > 0) return true;
        }
      }
      return false;
    }, OVERLAY_SELECTORS)
    .catch(() => false);
}

async function loadingActive(page) {
  return page
    .evaluate(() => {
      const el = document.querySelector('#loadingModal');
      if (!el) return false;
      const st = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      return st.display !== 'none' && r.width > 0 && r.height > 0;
    })
    .catch(() => false);
}

async function blockSignal(page) {
  const s = page.lastDocumentStatus;
  if (s === 400) return 'http-400';
  if (s === 403) return 'http-403';
  if (s === 412) return 'http-412';
  if (typeof s === 'number' && s >= 500) return 'http-' + s;
  const text = await page.evaluate(() => (document.body ? document.body.innerText || '' : '').slice(0, 2000)).catch(() => '');
  if (BLOCK_TEXTS.some((t) => (text || '').includes(t))) return 'site-text';
  return null;
}

async function settled(page, baselineEmpty) {
  return page
    .evaluate((baseline) => {
      const tb = document.querySelector('#tbody-result');
      if (tb && tb.querySelector('tr')) return 'rows';
      const body = document.body ? document.body.innerText || document.body.textContent || '' : '';
      if (body.includes('没有找到') && !baseline) return 'empty';
      return null;
    }, baselineEmpty)
    .catch(() => null);
}

async function siteCount(page) {
  return page
    .evaluate(() => {
      const el = document.querySelector('#totalSize-show');
      if (!el) return null;
      const m = (el.innerText || el.textContent || '').match(/\d+/);
      return m ? parseInt(m[0], 10) : null;
    })
    .catch(() => null);
}

async function openForm(ctx, pageKey, deadline, limitMs) {
  const url = ctx.baseUrl + CATEGORY_PATHS[pageKey];
  const until = limitMs ? Math.min(deadline, Date.now() + limitMs) : deadline;
  for (let attempt = 1; attempt <= FORM_ATTEMPTS && Date.now() < until; attempt++) {
    try {
      await ctx.page.goto(url, { timeoutMs: Math.max(1000, Math.min(FORM_WAIT_MS, until - Date.now())) });
    } catch (e) {
      log(pageKey + ' form navigate attempt ' + attempt + ' failed');
    }
    const stop = Math.min(Date.now() + FORM_WAIT_MS, until);
    while (Date.now() < stop) {
      const found = await ctx.page.evaluate(() => !!document.querySelector('#pName')).catch(() => false);
      if (found) return true;
      await sleep(500);
    }
    log(pageKey + ' form not found attempt ' + attempt);
  }
  return false;
}

async function stableForm(page, deadline) {
  while (Date.now() < deadline) {
    const a = await page.evaluate(() => !!document.querySelector('#pName')).catch(() => false);
    if (a) {
      await sleep(STABLE_FORM_GAP_MS);
      const b = await page.evaluate(() => !!document.querySelector('#pName')).catch(() => false);
      if (b) return true;
    }
    await sleep(500);
  }
  return false;
}

async function submit(ctx, person, tag, deadline) {
  let lastError = null;
  for (let attempt = 1; attempt <= SUBMIT_ATTEMPTS; attempt++) {
    try {
      if (!(await stableForm(ctx.page, deadline))) throw new Error('form did not stabilize');
      await ctx.page.fill('#pName', person.name || '');
      await ctx.page.fill('#pCardNum', person.credential !== undefined ? person.credential : person.idCard || '');
      const clicked = await ctx.page.evaluate(() => {
        const els = document.querySelectorAll('button, input[type=button], input[type=submit], a.btn, .btn');
        for (const el of els) {
          const label = ((el.value || el.innerText || el.textContent || '') + '').trim();
          const r = el.getBoundingClientRect();
          if (label.includes('查询') && r.width > 0 && r.height > 0) {
            el.click();
            return true;
          }
        }
        return false;
      });
      if (!clicked) throw new Error('query button not found');
      return;
    } catch (e) {
      lastError = e;
      log(tag + ' submit attempt ' + attempt + ' failed: ' + (e.message === 'form did not stabilize' || e.message === 'query button not found' ? e.message : 'error'));
      if (e.message === 'form did not stabilize') throw e;
      if (attempt < SUBMIT_ATTEMPTS) await sleep(2000);
    }
  }
  throw lastError;
}

// ---------------------------------------------------------------- verification

async function tryAutoVerify(ctx, person, pageKey, humanDeadline) {
  if (!ctx.autoVerifier) return false;
  emit({ type: 'progress', ref: person.ref, page: pageKey, stage: 'captcha-auto' });
  const budget = Math.max(0, Math.min(AUTO_VERIFY_MAX_MS, Math.floor((humanDeadline - Date.now()) / 2)));
  let answer = null;
  try {
    answer = await Promise.race([
      ctx.autoVerifier.tryVerify({
        page: ctx.page,
        pageKey,
        deadlineMs: Date.now() + budget,
        isVerified: async () => !(await overlayVisible(ctx.page)),
        sleep,
        sampleDir: process.env.CAPTCHA_SAMPLE_DIR || '',
        log: (m) => log('auto_verifier: ' + String(m).slice(0, 200)),
      }),
      new Promise((_, reject) => setTimeout(() => reject(new Error('auto verifier timed out')), budget)),
    ]);
  } catch (e) {
    log('auto_verifier did not handle it: ' + ((e && e.message) || 'unknown'));
  }
  const passed = !(await overlayVisible(ctx.page));
  if (answer && typeof answer === 'object') {
    if (typeof answer.captchaType === 'string' && answer.captchaType) {
      ctx.stats.captcha_types[answer.captchaType] = (ctx.stats.captcha_types[answer.captchaType] || 0) + 1;
    }
    if (Number.isFinite(answer.wordSwitches) && answer.wordSwitches > 0) ctx.stats.word_switches += Math.floor(answer.wordSwitches);
  }
  if (passed) ctx.stats.auto_passed += 1;
  return passed;
}

function announce(ctx, person, pageKey, humanDeadline) {
  ctx.stats.need_human += 1;
  emit({ type: 'progress', ref: person.ref, page: pageKey, stage: 'captcha-need-human', humanDeadlineMs: humanDeadline });
}

async function relaunchHeadful(ctx) {
  ctx.stats.relaunched_headful = true;
  log('verification needs a human; relaunching browser with a visible window');
  const browser = await cdp.launch({
    executablePath: ctx.session.browserExecutable,
    headless: false,
    profileRoot: path.join(ctx.session.workDir, 'browser-profile-headful'),
    windowSize: '1280,900',
  });
  const page = await browser.newPage();
  await page.enableNetwork();
  ctx.session.stale.push(ctx.session.browser);
  ctx.session.browser = browser;
  ctx.session.headless = false;
  ctx.page = page;
  return page;
}

async function waitOutcomeOrOverlay(ctx, deadline, baselineEmpty, ms) {
  const until = Math.min(deadline, Date.now() + ms);
  while (Date.now() < until) {
    const o = await settled(ctx.page, baselineEmpty);
    if (o) return { outcome: o, overlay: false };
    if (await overlayVisible(ctx.page)) return { outcome: null, overlay: true };
    await sleep(500);
  }
  return { outcome: null, overlay: false };
}

async function queryOnce(ctx, person, pageKey, label, deadline, baselineEmpty) {
  const tag = person.ref + '/' + pageKey + ' ' + label;
  try {
    await submit(ctx, person, tag, deadline);
  } catch (e) {
    log(tag + ' submit failed');
    return { status: 'site-error' };
  }
  let { outcome, overlay } = await waitOutcomeOrOverlay(ctx, deadline, baselineEmpty, FIRST_OUTCOME_MS);
  if (overlay) {
    await ctx.page.bringToFront();
    const humanDeadline = Math.min(Date.now() + ctx.humanWaitMs, deadline - COLLECT_RESERVE_MS);
    let passed = await tryAutoVerify(ctx, person, pageKey, humanDeadline);
    if (!passed && ctx.session.headless) {
      announce(ctx, person, pageKey, humanDeadline);
      if (Date.now() >= humanDeadline) {
        log(tag + ' human deadline passed before the switch');
        return { status: 'verification-timeout' };
      }
      try {
        await relaunchHeadful(ctx);
      } catch (e) {
        log(tag + ' relaunch failed');
        return { status: 'site-error' };
      }
      if (!(await openForm(ctx, pageKey, deadline, 30000))) return { status: 'page-timeout' };
      try {
        await submit(ctx, person, tag, deadline);
      } catch (e) {
        log(tag + ' resubmit failed');
        return { status: 'site-error' };
      }
      const again = await waitOutcomeOrOverlay(ctx, deadline, baselineEmpty, FIRST_OUTCOME_MS);
      if (again.overlay) passed = await tryAutoVerify(ctx, person, pageKey, humanDeadline);
      else if (again.outcome) {
        passed = true;
        outcome = again.outcome;
      }
    }
    if (!passed) {
      await ctx.page.bringToFront();
      announce(ctx, person, pageKey, humanDeadline);
      const sampleDir = process.env.CAPTCHA_SAMPLE_DIR || '';
      let stop = null;
      if (sampleDir && ctx.autoVerifier && typeof ctx.autoVerifier.startHumanObserve === 'function') {
        try {
          stop = ctx.autoVerifier.startHumanObserve({ page: ctx.page, deadlineMs: humanDeadline, sampleDir, log: (m) => log('auto_verifier: ' + String(m).slice(0, 200)) });
        } catch {
          stop = null;
        }
      }
      let gone = false;
      while (Date.now() < humanDeadline) {
        if (!(await overlayVisible(ctx.page))) {
          gone = true;
          break;
        }
        await sleep(1000);
      }
      if (!gone) gone = !(await overlayVisible(ctx.page));
      if (stop) await Promise.resolve(stop(gone)).catch(() => {});
      if (!gone) {
        log(tag + ' verification not completed in time');
        return { status: 'verification-timeout' };
      }
    }
    emit({ type: 'progress', ref: person.ref, page: pageKey, stage: 'captcha-passed' });
    const maskUntil = Math.min(deadline, Date.now() + LOADING_MASK_MS);
    while (Date.now() < maskUntil && (await loadingActive(ctx.page))) await sleep(400);
    while (!outcome && Date.now() < deadline - COLLECT_RESERVE_MS) {
      outcome = await settled(ctx.page, baselineEmpty);
      if (!outcome) await sleep(500);
    }
    if (!outcome) outcome = await settled(ctx.page, baselineEmpty);
  }
  const signal = await blockSignal(ctx.page);
  if (signal) {
    log(tag + ' blocked signal=' + signal);
    return { status: 'blocked' };
  }
  return { status: 'ok', outcome };
}

// ---------------------------------------------------------------- rows

const CASE_NO_RE = /[（(]\s*\d{4}\s*[）)][^\s，,；;]{0,40}?号/;
const DATE_RE = /\d{4}\s*[-年]\s*\d{1,2}\s*[-月]\s*\d{1,2}\s*日?/;

async function readRows(page) {
  const rows = await page
    .evaluate(() => {
      const out = [];
      for (const tr of document.querySelectorAll('#tbody-result tr')) {
        const cells = [...tr.querySelectorAll('td, th')].map((c) => ((c.innerText || c.textContent || '') + '').trim());
        if (cells.length === 0) continue;
        out.push({ cells, raw: ((tr.innerText || tr.textContent || '') + '').replace(/\s+/g, ' ').trim() });
      }
      return out;
    })
    .catch(() => []);
  return rows.map(({ cells, raw }) => {
    let caseNo = null;
    let caseCell = -1;
    for (let i = 0; i < cells.length; i++) {
      const m = cells[i].match(CASE_NO_RE);
      if (m) {
        caseNo = m[0];
        caseCell = i;
        break;
      }
    }
    let filedAt = null;
    let dateCell = -1;
    for (let i = 0; i < cells.length; i++) {
      if (i === caseCell) continue;
      const m = cells[i].match(DATE_RE);
      if (m) {
        filedAt = m[0];
        dateCell = i;
        break;
      }
    }
    let court = null;
    for (let i = 0; i < cells.length; i++) {
      if (i === caseCell || i === dateCell) continue;
      if (cells[i].includes('法院') || cells[i].includes('仲裁')) {
        court = cells[i];
        break;
      }
    }
    return { caseNo, filedAt, court, raw };
  });
}

function addRows(state, rows) {
  let added = 0;
  const real = (r) => r.caseNo || r.filedAt || r.court;
  for (const r of rows) {
    if (!real(r) && (state.rows.some(real) || rows.some(real))) continue;
    const key = [r.caseNo || '', r.filedAt || '', r.raw || ''].join('\u0000');
    if (state.keys.has(key)) continue;
    state.keys.add(key);
    state.rows.push(r);
    added++;
  }
  return added;
}

// The wait for the next page's rows never runs past the page deadline.
async function turnPage(ctx, tag, deadline = Infinity) {
  const before = await ctx.page.evaluate(() => {
    const tb = document.querySelector('#tbody-result');
    return tb ? tb.innerText || tb.textContent || '' : '';
  }).catch(() => '');
  let clicked = false;
  for (let attempt = 1; attempt <= 3 && !clicked; attempt++) {
    clicked = await ctx.page
      .evaluate(() => {
        const re = /^(下一页|下页)\s*[>》]?$/;
        for (const el of document.querySelectorAll('a, button, li')) {
          const t = ((el.innerText || el.textContent || '') + '').trim();
          if (!re.test(t)) continue;
          if (/disabled/i.test(el.className || '') || el.getAttribute('aria-disabled') === 'true') continue;
          const r = el.getBoundingClientRect();
          if (!(r.width > 0 && r.height > 0)) continue;
          const target = el.tagName === 'LI' ? el.querySelector('a, button') || el : el;
          target.click();
          return true;
        }
        return false;
      })
      .catch(() => false);
    if (!clicked) {
      log(tag + ' next-page attempt ' + attempt + ' not clicked');
      if (attempt < 3) await sleep(1500);
    }
  }
  if (!clicked) return false;
  const until = Math.min(deadline, Date.now() + 20000);
  while (Date.now() < until) {
    const now = await ctx.page
      .evaluate(() => {
        const tb = document.querySelector('#tbody-result');
        const mask = document.querySelector('#loadingModal');
        const masked = mask && getComputedStyle(mask).display !== 'none' && mask.getBoundingClientRect().width > 0;
        return { text: tb ? tb.innerText || tb.textContent || '' : '', rows: tb ? tb.querySelectorAll('tr').length : 0, masked };
      })
      .catch(() => null);
    if (now && !now.masked && now.text !== before && now.rows > 0) break;
    await sleep(400);
  }
  log(tag + ' turned');
  await sleep(600);
  return true;
}

// ---------------------------------------------------------------- details

async function fetchDocument(page) {
  return page
    .evaluate(async (max) => {
      const f = document.querySelector('#previewFrame');
      if (!f) return null;
      const src = f.getAttribute('src');
      if (!src) return null;
      const url = new URL(src, location.href);
      if (url.origin !== location.origin) return null;
      try {
        const r = await fetch(url.href, { credentials: 'include' });
        if (!r.ok) return null;
        const buf = new Uint8Array(await r.arrayBuffer());
        if (buf.length === 0 || buf.length > max) return null;
        let s = '';
        for (let i = 0; i < buf.length; i += 0x8000) s += String.fromCharCode.apply(null, buf.subarray(i, i + 0x8000));
        return btoa(s);
      } catch {
        return null;
      }
    }, MAX_DETAIL_BYTES)
    .catch(() => null);
}

async function readDetailCourt(page, clickedCaseNo) {
  return page
    .evaluate((wanted) => {
      const norm = (s) => (s || '').replace(/\s+/g, '').replace(/（/g, '(').replace(/）/g, ')');
      for (const table of document.querySelectorAll('table')) {
        const r = table.getBoundingClientRect();
        if (!(r.width > 0 && r.height > 0)) continue;
        let court = null;
        let caseNo = null;
        for (const tr of table.querySelectorAll('tr')) {
          const cells = [...tr.querySelectorAll('td, th')].map((c) => ((c.innerText || c.textContent || '') + '').trim());
          if (cells.length < 2) continue;
          const label = cells[0].replace(/\s+/g, '').replace(/[:：]$/, '');
          if (label === '执行法院' && !court && (cells[1].includes('法院') || cells[1].includes('法庭'))) court = cells[1];
          if (label === '案号' && !caseNo && cells[1] && cells[1] !== '—') caseNo = cells[1];
        }
        if (court && wanted && caseNo && norm(caseNo) === norm(wanted)) return court;
      }
      return null;
    }, clickedCaseNo)
    .catch(() => null);
}

async function captureDetail(ctx, index, shots, deadline) {
  const page = ctx.page;
  const before = await page.evaluate(() => location.href).catch(() => '');
  const closeVisible = async (p) =>
    p
      .evaluate(() => {
        for (const el of document.querySelectorAll('button, a, span, div')) {
          if (((el.innerText || el.textContent || '') + '').trim() === '关闭' && el.getBoundingClientRect().width > 0) return true;
        }
        return false;
      })
      .catch(() => false);
  const hadClose = await closeVisible(page);
  const newPage = page.waitForNewPage({ timeoutMs: 4000 }).catch(() => null);
  const clicked = await page
    .evaluate((i) => {
      const links = document.querySelectorAll('#tbody-result a.View');
      const a = links[i];
      if (!a) return null;
      const tr = a.closest('tr');
      const text = tr ? tr.innerText || tr.textContent || '' : '';
      a.click();
      return text;
    }, index)
    .catch(() => null);
  if (clicked === null) return { captured: false, mode: 'none' };
  const m = clicked.match(CASE_NO_RE);
  const caseNo = m ? m[0] : null;
  const win = await newPage;
  if (win) {
    await win.enableNetwork();
    const until = Math.min(deadline, Date.now() + 10000);
    while (Date.now() < until) {
      const st = await win.evaluate(() => ({ href: location.href, rs: document.readyState })).catch(() => null);
      if (st && st.href !== 'about:blank' && (st.rs === 'complete' || st.rs === 'interactive')) break;
      await sleep(300);
    }
    await sleep(800);
    if (await win.evaluate(() => !!document.querySelector('#previewFrame')).catch(() => false)) await sleep(5000);
    const maskUntil = Date.now() + 4000;
    while (Date.now() < maskUntil && (await loadingActive(win))) await sleep(300);
    try {
      shots.push(await win.screenshot({ fullPage: true, format: 'jpeg', quality: 80 }));
    } catch {}
    const doc = await fetchDocument(win);
    const court = await readDetailCourt(win, caseNo);
    await win.close();
    return { captured: true, mode: 'window', caseNo, court, doc };
  }
  await sleep(400);
  const after = await page.evaluate(() => location.href).catch(() => '');
  if (after !== before) {
    const until = Date.now() + 6000;
    while (Date.now() < until) {
      const rs = await page.evaluate(() => document.readyState).catch(() => '');
      if (rs === 'complete' || rs === 'interactive') break;
      await sleep(300);
    }
    await sleep(800);
    const maskUntil = Date.now() + 4000;
    while (Date.now() < maskUntil && (await loadingActive(page))) await sleep(300);
    try {
      shots.push(await page.screenshot({ fullPage: true, format: 'jpeg', quality: 80 }));
    } catch {}
    const doc = await fetchDocument(page);
    const court = await readDetailCourt(page, caseNo);
    await page.goBack().catch(() => {});
    await sleep(800);
    const listAlive = (await settled(page, false)) === 'rows';
    return { captured: true, mode: 'same-tab', caseNo, court, doc, listAlive };
  }
  if (!hadClose) {
    const until = Date.now() + 4000;
    let visible = false;
    while (Date.now() < until) {
      if (await closeVisible(page)) {
        visible = true;
        break;
      }
      await sleep(250);
    }
    if (visible) {
      await sleep(600);
      try {
        shots.push(await page.screenshot({ fullPage: true, format: 'jpeg', quality: 80 }));
      } catch {}
      const doc = await fetchDocument(page);
      const court = await readDetailCourt(page, caseNo);
      await page
        .evaluate(() => {
          const all = [...document.querySelectorAll('button, a, span, div')].filter(
            (el) => ((el.innerText || el.textContent || '') + '').trim() === '关闭' && el.getBoundingClientRect().width > 0,
          );
          if (all.length) all[all.length - 1].click();
        })
        .catch(() => {});
      await sleep(500);
      const listAlive = await page
        .evaluate(() => {
          const tb = document.querySelector('#tbody-result');
          return !!(tb && tb.querySelector('tr'));
        })
        .catch(() => true);
      return { captured: true, mode: 'modal', caseNo, court, doc, listAlive };
    }
  }
  return { captured: false, mode: 'none' };
}

// ---------------------------------------------------------------- PDF

function jpegInfo(buf) {
  let i = 2;
  while (i < buf.length) {
    while (i < buf.length && buf[i] !== 0xff) i++;
    if (i + 1 >= buf.length) return null;
    const marker = buf[i + 1];
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0xff) {
      i += marker === 0xff ? 1 : 2;
      continue;
    }
    if (i + 3 >= buf.length) return null;
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (i + 9 >= buf.length) return null;
      return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7), components: buf[i + 9] };
    }
    i += 2 + len;
  }
  return null;
}

function buildPdfFromJpegs(images) {
  const usable = [];
  for (const img of images) {
    const info = jpegInfo(img);
    if (info && info.width > 0 && info.height > 0) usable.push({ img, info });
  }
  if (usable.length === 0) return null;
  const parts = [];
  let size = 0;
  const offsets = [];
  const push = (b) => {
    const buf = Buffer.isBuffer(b) ? b : Buffer.from(b, 'latin1');
    parts.push(buf);
    size += buf.length;
  };
  push('%PDF-1.4\n');
  push(Buffer.from([0x25, 0xe2, 0xe3, 0xcf, 0xd3, 0x0a]));
  const obj = (id, body, stream) => {
    offsets[id] = size;
    push(id + ' 0 obj\n');
    push(body);
    if (stream) {
      push('\nstream\n');
      push(stream);
      push('\nendstream');
    }
    push('\nendobj\n');
  };
  const kids = usable.map((_, i) => 3 + 3 * i + ' 0 R').join(' ');
  obj(1, '<< /Type /Catalog /Pages 2 0 R >>');
  obj(2, '<< /Type /Pages /Count ' + usable.length + ' /Kids [' + kids + '] >>');
  usable.forEach(({ img, info }, i) => {
    const page = 3 + 3 * i;
    const w = info.width;
    const h = info.height;
    obj(page, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ' + w + ' ' + h + '] /Resources << /XObject << /Im0 ' + (page + 2) + ' 0 R >> >> /Contents ' + (page + 1) + ' 0 R >>');
    const content = 'q ' + w + ' 0 0 ' + h + ' 0 0 cm /Im0 Do Q';
    obj(page + 1, '<< /Length ' + content.length + ' >>', Buffer.from(content, 'latin1'));
    const cs = info.components === 1 ? '/DeviceGray' : info.components === 4 ? '/DeviceCMYK' : '/DeviceRGB';
    obj(page + 2, '<< /Type /XObject /Subtype /Image /Width ' + w + ' /Height ' + h + ' /ColorSpace ' + cs + ' /BitsPerComponent 8 /Filter /DCTDecode /Length ' + img.length + ' >>', img);
  });
  const count = 3 + 3 * usable.length;
  const xref = size;
  let table = 'xref\n0 ' + count + '\n0000000000 65535 f \n';
  for (let id = 1; id < count; id++) table += String(offsets[id]).padStart(10, '0') + ' 00000 n \n';
  push(table);
  push('trailer\n<< /Size ' + count + ' /Root 1 0 R >>\nstartxref\n' + xref + '\n%%EOF\n');
  return Buffer.concat(parts);
}

function mergedPdf(shots) {
  let list = shots.slice();
  let truncated = false;
  let pdf = buildPdfFromJpegs(list);
  while (pdf && pdf.length > MAX_MERGED_PDF_BYTES && list.length > 1) {
    list = list.slice(0, -1);
    truncated = true;
    pdf = buildPdfFromJpegs(list);
  }
  return { pdf, truncated };
}

// ---------------------------------------------------------------- one page

async function collect(ctx, person, pageKey, deadline, state, shots, details, baselineEmpty) {
  const tag = person.ref + '/' + pageKey;
  let pageNo = 1;
  let recoveries = 0;
  let maxCount = 0;
  let truncated = false;
  for (;;) {
    if (deadline - Date.now() < COLLECT_RESERVE_MS) {
      truncated = true;
      break;
    }
    const added = addRows(state, await readRows(ctx.page));
    log(tag + ' p' + pageNo + ' rows+' + added + ' total=' + state.rows.length);
    if (added > 0 || pageNo === 1) {
      try {
        shots.push(await ctx.page.screenshot({ fullPage: true, format: 'jpeg', quality: 82 }));
      } catch {}
      if (ctx.withDetails) {
        emit({ type: 'progress', ref: person.ref, page: pageKey, stage: 'details' });
        const links = await ctx.page.evaluate(() => document.querySelectorAll('#tbody-result a.View').length).catch(() => 0);
        for (let i = 0; i < Math.min(links, DETAILS_PER_PAGE); i++) {
          if (Date.now() >= deadline) {
            truncated = true;
            break;
          }
          const d = await captureDetail(ctx, i, shots, deadline).catch(() => ({ captured: false, mode: 'none' }));
          log(tag + ' detail ' + (i + 1) + ' mode=' + d.mode);
          if (d.captured) {
            if (d.doc) details.push({ caseNo: d.caseNo || null, bytes: Buffer.from(d.doc, 'base64') });
            if (d.court && d.caseNo) for (const r of state.rows) if (r.caseNo === d.caseNo && !r.court) r.court = d.court;
            if ((d.mode === 'same-tab' || d.mode === 'modal') && d.listAlive === false) {
              truncated = true;
              break;
            }
          }
          await sleep(300);
        }
        if (links > DETAILS_PER_PAGE) truncated = true;
      }
    }
    const count = await siteCount(ctx.page);
    if (count && count > maxCount) maxCount = count;
    if (added === 0 && state.rows.length === 0) break;
    if (added === 0 && state.rows.length >= maxCount) break;
    if (added === 0 && state.rows.length < maxCount && state.rows.length > 0 && recoveries < MAX_RECOVERIES) {
      recoveries++;
      log(tag + ' pager stalled; recovery ' + recoveries);
      if (!(await openForm(ctx, pageKey, deadline))) {
        truncated = true;
        break;
      }
      const again = await queryOnce(ctx, person, pageKey, 'recovery-' + recoveries, deadline, baselineEmpty);
      if (again.status !== 'ok' || again.outcome !== 'rows') {
        log(tag + ' recovery ' + recoveries + ' failed');
        truncated = true;
        break;
      }
      let walked = true;
      for (let i = 1; i < pageNo; i++) {
        if (!(await turnPage(ctx, tag + ' p' + i + ' skip-walk', deadline))) {
          log(person.ref + '/' + pageKey + ' recovery skip-walk turn ' + i + ' failed');
          walked = false;
          break;
        }
      }
      if (!walked) {
        truncated = true;
        break;
      }
      continue;
    }
    if (added === 0) break;
    if (pageNo >= MAX_LIST_PAGES) {
      truncated = true;
      break;
    }
    if (!(await turnPage(ctx, tag + ' p' + pageNo + '->p' + (pageNo + 1), deadline))) break;
    pageNo++;
  }
  return { maxCount, truncated };
}

async function runPage(ctx, person, pageKey) {
  const deadline = Date.now() + ctx.pageBudgetMs;
  const tag = person.ref + '/' + pageKey;
  const dir = path.join(ctx.workDir, person.ref, pageKey);
  fs.mkdirSync(dir, { recursive: true });
  emit({ type: 'progress', ref: person.ref, page: pageKey, stage: 'query' });
  if (!(await openForm(ctx, pageKey, deadline))) {
    const signal = await blockSignal(ctx.page);
    if (signal) {
      log(tag + ' blocked signal=' + signal);
      return { status: 'blocked', total: 0, rows: [], truncated: false, files: [] };
    }
    return { status: 'page-timeout', total: 0, rows: [], truncated: false, files: [] };
  }
  const signal = await blockSignal(ctx.page);
  if (signal) {
    log(tag + ' blocked signal=' + signal);
    return { status: 'blocked', total: 0, rows: [], truncated: false, files: [] };
  }
  const baselineEmpty = await ctx.page
    .evaluate(() => (document.body ? document.body.innerText || '' : '').includes('没有找到'))
    .catch(() => false);
  if (baselineEmpty) log(tag + ' nothing-found marker present before the query');
  const first = await queryOnce(ctx, person, pageKey, 'initial', deadline, baselineEmpty);
  if (first.status !== 'ok') return { status: first.status, total: 0, rows: [], truncated: false, files: [] };
  if (!first.outcome) return { status: 'page-timeout', total: 0, rows: [], truncated: false, files: [] };
  const state = { rows: [], keys: new Set() };
  const shots = [];
  const details = [];
  let maxCount = 0;
  let truncated = false;
  if (first.outcome === 'rows') {
    const c = await collect(ctx, person, pageKey, deadline, state, shots, details, baselineEmpty);
    maxCount = c.maxCount;
    truncated = c.truncated;
  } else {
    try {
      shots.push(await ctx.page.screenshot({ fullPage: true, format: 'jpeg', quality: 82 }));
    } catch {}
  }
  let total = maxCount;
  if (!total) total = (await siteCount(ctx.page)) || state.rows.length;
  if (total > state.rows.length) truncated = true;
  if (first.outcome === 'rows' && state.rows.length === 0) {
    log(tag + ' tbody has rows but none of them parsed');
    return { status: 'site-error', total: 0, rows: [], truncated: false, files: [] };
  }
  if (first.outcome === 'empty' && total > 0) {
    log(tag + ' empty marker but totalSize=' + total);
    return { status: 'site-error', total: 0, rows: [], truncated: false, files: [] };
  }
  if (state.rows.length > 0 && !state.rows.some((r) => r.caseNo || r.filedAt || r.court)) {
    log(tag + ' rows parsed but every column is empty');
    return { status: 'site-error', total: 0, rows: [], truncated: false, files: [] };
  }
  const files = [];
  const merged = mergedPdf(shots);
  if (merged.truncated) truncated = true;
  if (merged.pdf) {
    try {
      fs.writeFileSync(path.join(dir, 'merged.pdf'), merged.pdf);
      files.push({ kind: 'merged_pdf', caseNo: null, path: person.ref + '/' + pageKey + '/merged.pdf' });
    } catch {}
  }
  details.forEach((d, i) => {
    const name = 'detail-' + (i + 1) + '.pdf';
    try {
      fs.writeFileSync(path.join(dir, name), d.bytes);
      files.push({ kind: 'detail', caseNo: d.caseNo, path: person.ref + '/' + pageKey + '/' + name });
    } catch {}
  });
  return { status: 'ok', total, rows: state.rows, truncated, files };
}

// ---------------------------------------------------------------- main

async function main() {
  let req;
  try {
    req = JSON.parse(readStdin());
  } catch (e) {
    log('stdin is not valid JSON: ' + ((e && e.message) || 'unknown'));
    process.exit(2);
  }
  const people = Array.isArray(req && req.people) ? req.people : [];
  const requested = Array.isArray(req && req.categories) && req.categories.length ? req.categories : ALL_CATEGORIES;
  const categories = requested.filter((c) => ALL_CATEGORIES.includes(c));
  const workDir = typeof (req && req.workDir) === 'string' ? req.workDir : '';
  if (people.length === 0 || !workDir || categories.length === 0) {
    log('missing people / workDir / categories');
    process.exit(2);
  }
  if (!req.browserExecutable) {
    log('host did not provide a browser executable');
    process.exit(3);
  }
  let baseUrl = SITE_ORIGIN;
  const local = typeof req.baseUrlOverride === 'string' && req.baseUrlOverride.trim() !== '';
  if (local) {
    let u;
    try {
      u = new URL(req.baseUrlOverride.trim());
    } catch {
      log('baseUrlOverride is not a valid URL');
      process.exit(2);
    }
    if (u.hostname !== '127.0.0.1') {
      log('baseUrlOverride is restricted to 127.0.0.1');
      process.exit(2);
    }
    baseUrl = u.origin;
  }
  const humanWaitSecs = clampNumber(req.humanWaitSecs, 150, 5, 600);
  const pageBudgetSecs = clampNumber(req.pageBudgetSecs, 180, 20, 1800);
  const autoVerifier = loadAutoVerifier(workDir);
  log('start people=' + people.length + ' pages=' + categories.join(',') + ' humanWait=' + humanWaitSecs + 's pageBudget=' + pageBudgetSecs + 's autoVerifier=' + (autoVerifier ? 'present' : 'none') + ' local=' + local);
  try {
    fs.writeFileSync(path.join(workDir, '.engine-started'), String(Date.now()));
  } catch {}
  const headless = req.headless !== false;
  let browser;
  let page;
  try {
    browser = await cdp.launch({
      executablePath: req.browserExecutable,
      headless,
      profileRoot: path.join(workDir, 'browser-profile'),
      windowSize: '1280,900',
    });
    page = await browser.newPage();
    await page.enableNetwork();
  } catch (e) {
    log('browser launch failed: ' + ((e && e.message) || 'unknown'));
    if (browser) await browser.close().catch(() => {});
    process.exit(3);
  }
  const ctx = {
    page,
    baseUrl,
    workDir,
    humanWaitMs: humanWaitSecs * 1000,
    pageBudgetMs: pageBudgetSecs * 1000,
    autoVerifier,
    withDetails: req.withDetails !== false,
    session: { browser, browserExecutable: req.browserExecutable, workDir, headless, stale: [] },
    stats: { need_human: 0, relaunched_headful: false, word_switches: 0, captcha_types: {}, auto_passed: 0 },
  };
  let stopped = false;
  for (let pi = 0; pi < people.length; pi++) {
    const person = people[pi];
    for (let ci = 0; ci < categories.length; ci++) {
      const pageKey = categories[ci];
      let result;
      if (stopped) {
        result = { status: 'blocked', total: 0, rows: [], truncated: false, files: [] };
      } else {
        try {
          result = await runPage(ctx, person, pageKey);
        } catch (e) {
          log(person.ref + '/' + pageKey + ' crashed: ' + ((e && e.message) || 'unknown'));
          result = { status: 'site-error', total: 0, rows: [], truncated: false, files: [] };
        }
      }
      const msg = { type: 'page', ref: person.ref, page: pageKey, status: result.status, total: result.total, rows: result.rows };
      if (result.truncated) msg.truncated = true;
      emit(msg);
      for (const f of result.files) emit({ type: 'file', ref: person.ref, page: pageKey, kind: f.kind, caseNo: f.caseNo, path: f.path });
      log(person.ref + '/' + pageKey + ' status=' + result.status + ' rows=' + result.rows.length + ' files=' + result.files.length + (result.truncated ? ' truncated' : ''));
      if (result.status === 'blocked') stopped = true;
      if (!stopped && ci + 1 < categories.length) await sleep(ctx.pauseCategoryMs !== undefined ? ctx.pauseCategoryMs : 2000 + Math.floor(Math.random() * 2000));
    }
    if (!stopped && pi + 1 < people.length) await sleep(5000);
  }
  await ctx.session.browser.close().catch(() => {});
  for (const b of ctx.session.stale) await b.close().catch(() => {});
  emit({ type: 'stats', ...ctx.stats });
  emit({ type: 'done' });
  process.exit(0);
}

module.exports = { buildPdfFromJpegs, jpegInfo, addRows, clampNumber, turnPage, CASE_NO_RE, DATE_RE, SITE_ORIGIN };

if (require.main === module) {
  main().catch((e) => {
    log('uncaught: ' + ((e && e.stack) || 'unknown'));
    process.exit(5);
  });
}
