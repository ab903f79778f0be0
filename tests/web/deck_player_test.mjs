// The presentation page of a d1 deck in headless Chromium.
//   node deck_player_test.mjs <qm_write_deck> <scratch folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [writer, work] = process.argv.slice(2);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

const longTitle = '一二三四五六七八九十一二三四五六七八九十一二三四五';
const md = [
  '# 年度汇报', '', '本年回顾。', '',
  '# 第一部分', '', '甲方已付款。', '',
  '# 第二部分', '', '乙方未交货。', '',
  `# ${longTitle}`, '', '丙 </script> \u2028 完。', '',
].join('\n');
fs.writeFileSync(path.join(work, 'deck.md'), md);
const html = path.join(work, 'deck.html');
execFileSync(writer, [path.join(work, 'deck.md'), html]);
const url = 'file://' + html;
const slides = 4;

const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const audience = await context.newPage();
  const errors = [];
  audience.on('pageerror', (e) => errors.push(String(e)));
  await audience.goto(url);
  const current = (page) => page.locator('#stage .slide.on').getAttribute('data-index');

  // The payload still parses with "</script>" and U+2028 in a slide's text.
  const deck = await audience.evaluate(() => JSON.parse(document.getElementById('deck-data').textContent).deck);
  assert.equal(deck.slides.length, slides);
  assert.ok(deck.slides[3].body.includes('</script> \u2028 完'));
  assert.equal(await audience.locator('#stage .slide').count(), slides);
  assert.equal(await audience.locator('#stage .slide[data-index="3"] h1').textContent(), longTitle.slice(0, 24) + '…');

  // Keys: → ← Home End, wrapping at both ends; the address follows.
  for (const [key, want] of [['ArrowRight', '1'], ['End', '3'], ['ArrowRight', '0'], ['ArrowLeft', '3'], ['Home', '0'], [' ', '1']]) {
    await audience.keyboard.press(key);
    assert.equal(await current(audience), want, key);
  }
  assert.equal(new URL(audience.url()).hash, '#2');

  // B blacks the screen out, Escape lifts it; O opens the overview, a click on a thumbnail goes there.
  await audience.keyboard.press('b');
  assert.ok(await audience.locator('#blackout.on').isVisible());
  await audience.keyboard.press('Escape');
  assert.equal(await audience.locator('#blackout.on').count(), 0);
  await audience.keyboard.press('o');
  assert.equal(await audience.locator('#overview.on .thumb').count(), slides);
  await audience.locator('#overview .thumb').nth(2).click();
  assert.equal(await current(audience), '2');
  assert.equal(await audience.locator('#overview.on').count(), 0);

  // A second window as presenter: it greets, the audience answers, and it
  // follows the audience's slides; the next box on the last slide.
  const presenter = await context.newPage();
  presenter.on('pageerror', (e) => errors.push(String(e)));
  await presenter.goto(url + '#presenter/1');
  await presenter.waitForSelector('#pv-now .slide');
  await audience.keyboard.press('ArrowRight');
  await presenter.waitForFunction(() => document.querySelector('#pv-now .slide')?.dataset.index === '3');
  assert.equal((await presenter.locator('#pv-next').textContent()).trim(), '已是最后一页');
  await audience.keyboard.press('Home');
  await presenter.waitForFunction(() => document.querySelector('#pv-now .slide')?.dataset.index === '0');
  assert.equal(await presenter.locator('#pv-next .slide').getAttribute('data-index'), '1');
  assert.match(await presenter.locator('#plan-line').textContent(), /^本页计划 30 秒 · 总计划 03:30$/);
  assert.ok((await presenter.locator('#pv-notes').textContent()).includes('本页目的'));
  await presenter.waitForTimeout(1700);
  assert.equal(await presenter.locator('#sync-warn.on').count(), 0, 'the presenter found the audience');
  // The presenter's own keys move the audience.
  await presenter.keyboard.press('ArrowRight');
  await audience.waitForFunction(() => document.querySelector('#stage .slide.on')?.dataset.index === '1');

  // A presenter alone warns that it could not reach an audience.
  const lonely = await browser.newContext();
  const alone = await lonely.newPage();
  await alone.goto(url + '#presenter');
  await alone.waitForSelector('#sync-warn.on', { timeout: 5000 });
  await lonely.close();

  // Printing: one page per slide, 1600 × 900 px (1200 × 675 pt).
  const pdf = path.join(work, 'deck.pdf');
  await audience.emulateMedia({ media: 'print' });
  await audience.pdf({ path: pdf, preferCSSPageSize: true, printBackground: true });
  const info = execFileSync('pdfinfo', [pdf]).toString();
  assert.match(info, new RegExp(`Pages:\\s+${slides}\\n`));
  assert.match(info, /Page size:\s+1200 x 675(\.\d+)? pts/);
  const text = execFileSync('pdftotext', [pdf, '-']).toString().split('\f');
  assert.ok(text[1].includes('第一部分') && !text[1].includes('第二部分'), text[1]);
  assert.ok(text[2].includes('乙方未交货'), text[2]);

  assert.deepEqual(errors, []);
  console.log('deck player: ok');
} finally {
  await browser.close();
}
