'use strict';
// The verifier slot of the lookup engine. It never solves the site's
// verification: every try is declined, so the lawyer always completes it.
// While the lawyer works on a puzzle it records a captcha sample: the
// puzzle's images as PNG files and a JSON record of the lawyer's pointer
// presses, moves and releases on it, all named by one fresh UUID. Nothing
// else of the page is kept (no name, credential, address or page text), at
// most 200 records lie in the folder, and every failure is swallowed.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const MAX_RECORDS = 200;
const MAX_EVENTS = 5000;
const MAX_IMAGES = 8;
const OVERLAY = '.tianai-captcha-ui-overlay, .tianai-captcha-ui-dialog, #tianai-captcha-parent';

function recordCount(dir) {
  try {
    return fs.readdirSync(dir).filter((n) => n.endsWith('.json')).length;
  } catch {
    return MAX_RECORDS;
  }
}

async function tryVerify() {
  return { handled: false, passed: false };
}

// In the page: listens to the pointer on the puzzle until taken.
function installRecorder(selector, max) {
  if (window.__qmCaptchaSample) return true;
  const rec = { events: [], handlers: [] };
  const within = (target) => [...document.querySelectorAll(selector)].some((el) => el.contains(target));
  const on = (type) => (e) => {
    if (rec.events.length < max && within(e.target)) rec.events.push({ t: Date.now(), type, x: Math.round(e.clientX), y: Math.round(e.clientY) });
  };
  rec.handlers = [['pointerdown', on('down')], ['pointermove', on('move')], ['pointerup', on('up')]];
  for (const [name, handler] of rec.handlers) document.addEventListener(name, handler, true);
  window.__qmCaptchaSample = rec;
  return true;
}

// In the page: the recorded pointer events, the listeners removed.
function takeEvents() {
  const rec = window.__qmCaptchaSample;
  if (!rec) return [];
  for (const [name, handler] of rec.handlers) document.removeEventListener(name, handler, true);
  window.__qmCaptchaSample = undefined;
  return rec.events;
}

// In the page: the puzzle's kind, its pictures as PNG data URLs and a
// signature that changes when the site puts up another puzzle.
function puzzleState(selector, maxImages) {
  const images = [];
  const signature = [];
  let word = false;
  for (const root of document.querySelectorAll(selector)) {
    if (root.querySelector('[class*="word"], [id*="word"]')) word = true;
    for (const el of root.querySelectorAll('img, canvas')) {
      try {
        let data;
        if (el.tagName === 'CANVAS') {
          if (!el.width || !el.height) continue;
          data = el.toDataURL('image/png');
          signature.push(data.length + ':' + data.slice(-48));
        } else {
          signature.push(el.currentSrc || el.src || '');
          if (!el.complete || !el.naturalWidth) continue;
          const c = document.createElement('canvas');
          c.width = el.naturalWidth;
          c.height = el.naturalHeight;
          c.getContext('2d').drawImage(el, 0, 0);
          data = c.toDataURL('image/png');
        }
        if (images.length < maxImages) images.push(data);
      } catch {}
    }
  }
  return { kind: word ? 'word-click' : 'slider', images, signature: signature.join('|') };
}

function pngOf(dataUrl) {
  const m = /^data:image\/png;base64,(.+)$/.exec(String(dataUrl || ''));
  return m ? Buffer.from(m[1], 'base64') : null;
}

function startHumanObserve(ctx) {
  const sampleDir = (ctx && ctx.sampleDir) || '';
  const page = ctx && ctx.page;
  const log = (ctx && ctx.log) || (() => {});
  if (!sampleDir || !page || typeof page.evaluate !== 'function' || recordCount(sampleDir) >= MAX_RECORDS) return async function stop() {};
  const ready = (async () => {
    await page.evaluate(installRecorder, OVERLAY, MAX_EVENTS);
    return await page.evaluate(puzzleState, OVERLAY, MAX_IMAGES);
  })().catch((e) => {
    log('sample not recorded: ' + ((e && e.message) || 'unknown'));
    return null;
  });
  return async function stop(passed) {
    try {
      const first = await ready;
      if (!first) return;
      const events = ((await page.evaluate(takeEvents)) || []).filter((e) => e && (e.type === 'down' || e.type === 'move' || e.type === 'up'));
      // Only a puzzle the lawyer touched is a sample.
      if (!events.length || recordCount(sampleDir) >= MAX_RECORDS) return;
      const later = passed ? null : await page.evaluate(puzzleState, OVERLAY, MAX_IMAGES).catch(() => null);
      const changed = !!(later && first.signature && later.signature !== first.signature);
      const id = crypto.randomUUID();
      const images = [];
      for (const data of first.images) {
        const png = pngOf(data);
        if (!png) continue;
        const name = id + '-' + (images.length + 1) + '.png';
        fs.writeFileSync(path.join(sampleDir, name), png);
        images.push(name);
      }
      const record = {
        id,
        kind: first.kind,
        passed: !!passed,
        verdict: passed ? 'pass' : changed ? 'image_changed' : 'timeout',
        images,
        events,
      };
      // The record is written last and whole: a folder never counts one
      // whose images are missing.
      const part = path.join(sampleDir, '.' + id + '.json.part');
      fs.writeFileSync(part, JSON.stringify(record));
      fs.renameSync(part, path.join(sampleDir, id + '.json'));
    } catch (e) {
      log('sample not recorded: ' + ((e && e.message) || 'unknown'));
    }
  };
}

module.exports = {
  name: 'enforcement-auto-verifier',
  version: '0.1.0',
  tryVerify,
  startHumanObserve,
};
