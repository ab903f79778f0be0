'use strict';
// The verifier slot of the lookup engine. It never solves the site's
// verification: every try is declined, so the lawyer always completes it.
// While the lawyer works on a puzzle it records the pointer trace as a
// captcha sample (no name, credential or page text), at most 200 records.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const MAX_RECORDS = 200;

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

function startHumanObserve(ctx) {
  const sampleDir = (ctx && ctx.sampleDir) || '';
  const page = ctx && ctx.page;
  const log = (ctx && ctx.log) || (() => {});
  const events = [];
  let kind = null;
  let off = null;
  if (sampleDir && page && recordCount(sampleDir) < MAX_RECORDS) {
    try {
      off = page.onPointer ? page.onPointer((e) => {
        if (events.length < 5000) events.push({ t: Date.now(), type: e.type, x: e.x, y: e.y });
      }) : null;
      kind = 'slider';
    } catch {
      off = null;
    }
  }
  return async function stop(passed) {
    try {
      if (off) off();
      if (!sampleDir || !page || events.length === 0) return;
      if (recordCount(sampleDir) >= MAX_RECORDS) return;
      const id = crypto.randomUUID();
      const record = {
        id,
        kind,
        passed: !!passed,
        verdict: passed ? 'pass' : 'timeout',
        events: events.filter((e) => e.type === 'down' || e.type === 'move' || e.type === 'up'),
      };
      if (record.events.length === 0) return;
      fs.writeFileSync(path.join(sampleDir, id + '.json'), JSON.stringify(record));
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
