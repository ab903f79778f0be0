// The master-timeline render command on the loopback host of the real
// program: the drawing chosen for each kind of map and its explanation, the
// refusals, the three looks, and the same picture for the same map.
//
//   node master_timeline_commands_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { invoker, runtimeInfo } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const COMMAND = 'render_master_timeline_v5';
const render = (map, visualMode = '松烟风') => invoke(COMMAND, { map, visualMode });
async function rejection(args) {
  try {
    const answer = await invoke(COMMAND, args);
    assert.fail(`answered ${JSON.stringify(answer)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    const text = e.message.slice(`${COMMAND}: `.length);
    try {
      const value = JSON.parse(text);
      return typeof value === 'string' ? value : value.message;
    } catch {
      return text;
    }
  }
}

const exact = (id, date, head) => ({ id, head, time: { certainty: 'exact', date, date_text: date } });
const fiveDates = {
  title_text: '买卖合同纠纷',
  events: [exact('e1', '2024/3/1', '签订买卖合同'), exact('e2', '2024/3/13', '交付第一批货物'),
    exact('e3', '2024/3/25', '发出催款函'), exact('e4', '2024/4/6', '对方回函拒付'), exact('e5', '2024/4/20', '提起诉讼')],
};
const twelveYears = {
  title_text: '十二年往来',
  events: Array.from({ length: 12 }, (_, i) => exact(`y${2010 + i}`, `${2010 + i}/6/1`, '年度对账')),
};
const twoSpans = {
  title_text: '租赁与转租',
  layout: 'period_gantt',
  axis: { start: '2020/1/1', end: '2023/12/31' },
  spans: [{ id: 's1', from: '2020/3/1', to: '2022/2/28', label_text: '租赁期' },
    { id: 's2', from: '2021/6/1', to: '2023/5/31', label_text: '转租期', emphasis: true }],
  points: [],
};
const sixtyUndated = {
  title_text: '协商经过',
  events: Array.from({ length: 60 }, (_, i) => ({ id: `u${i + 1}`, head: `第${i + 1}次协商未果`, time: { certainty: 'relative' } })),
};

for (const [name, map, check] of [
  ['five exact dates in two months', fiveDates, (a) => {
    assert.equal(a.kind, '日期型');
    assert.equal(a.form, '横向');
    assert.ok(a.why.startsWith('5 个时点全部有精确日期'), a.why);
  }],
  ['one event a year over twelve years', twelveYears, (a) => {
    assert.equal(a.kind, '编号型');
    assert.ok(a.why.startsWith('日期型：按年刻度，折叠后仍有'), a.why);
  }],
  ['two spans', twoSpans, (a) => {
    assert.equal(a.kind, '期间型');
    assert.equal(a.why, '2 段期间，重叠关系是本图的论点。');
  }],
  ['sixty undated events', sixtyUndated, (a) => {
    assert.equal(a.kind, '编号型');
    assert.equal(a.form, '纵向');
    assert.ok(Array.isArray(a.pages) && a.pages.length >= 2);
    assert.ok(a.why.includes(`已另出 ${a.pages.length} 页可直接打印`), a.why);
    for (const page of a.pages) assert.ok(page.startsWith('<svg xmlns="http://www.w3.org/2000/svg" width="784"'));
  }],
]) {
  const answer = await render(map);
  assert.equal(answer.ok, true, name);
  assert.ok(answer.svg.startsWith('<svg '), name);
  check(answer);
  // The same map twice is the same picture.
  assert.deepEqual(await render(map), answer, name);
}

// Nothing to draw: an answer, not a failure.
assert.deepEqual(await render({ title_text: '空' }),
  { ok: false, kind: '', form: '', why: '', svg: '', error: '这份地图既没有期间也没有事件，无从落笔。' });

// The looks: the names of old are refused, and so is a name with a space.
for (const mode of ['墨岚风', '松烟风 ', '云舒风', '']) {
  assert.equal(await rejection({ map: fiveDates, visualMode: mode }), 'visual_workspace_invalid_schema', mode);
}
const plain = await render(fiveDates, '白描');
for (const [, colour] of plain.svg.matchAll(/stroke="(#[0-9A-Fa-f]{6})"/g)) assert.equal(colour, '#111111');
const dotted = await render(fiveDates, '点阵风');
assert.ok(dotted.svg.includes('url(#bgdot)'));

// A map whose events' labels leave an amount out of their quote carries the omission review.
const withQuote = structuredClone(fiveDates);
withQuote.events[0].head = '被告支付货款';
withQuote.events[0].source = { quote: '被告应于2024年3月1日前支付货款50万元' };
const reviewed = await render(withQuote);
const record = reviewed.omissions.find((r) => r.id === 'e1');
assert.deepEqual(record.hits, [{ category: '金额', word: '50万元' }]);
// Each listed item also carries the number on its card, in drawing order
// whatever order the map lists the events in.
assert.equal(record.number, '1');
const reversed = structuredClone(withQuote);
reversed.events.reverse();
assert.equal((await render(reversed)).omissions.find((r) => r.id === 'e1').number, '1');
console.log('master timeline commands: ok');
