// The legal-relation render command on the loopback host of the real
// program: a drawn map and its grid, the maps refused with their exact
// reasons (an ordinary answer), the calls rejected with their texts, the
// argument the shell insists on, and the same picture for the same map,
// also when two renders arrive at once.
//
//   node legal_relation_commands_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { invoker, runtimeInfo } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const COMMAND = 'render_legal_relation_v5';

const render = (map, visualMode = '松石风', emphasisNodes = [], emphasisEdges = []) =>
  invoke(COMMAND, { map, visualMode, emphasisNodes, emphasisEdges });
async function rejection(args) {
  try {
    const answer = await invoke(COMMAND, args);
    assert.fail(`answered ${JSON.stringify(answer)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    // The loopback error carries the command's text after its name.
    const text = e.message.slice(`${COMMAND}: `.length);
    try {
      const value = JSON.parse(text);
      return typeof value === 'string' ? value : value.message;
    } catch {
      return text;
    }
  }
}

const node = (id, name, extra = {}) => ({ id, name, ...extra });
const edge = (from, to, label) => ({ from, to, label });
const pair = { nodes: [node('A', '甲公司'), node('B', '乙公司')], edges: [edge('A', 'B', '租赁')] };
const chain = (n) => ({
  nodes: Array.from({ length: n }, (_, i) => node(`N${i}`, `主体${i}`)),
  edges: Array.from({ length: n - 1 }, (_, i) => edge(`N${i}`, `N${i + 1}`, `关系${i}`)),
});
const forward = (n, m) => {
  const map = { nodes: Array.from({ length: n }, (_, i) => node(`N${i}`, `主体${i}`)), edges: [] };
  for (let i = 0; i < n; i += 1) for (let j = i + 1; j < n; j += 1) map.edges.push(edge(`N${i}`, `N${j}`, `关系${i}${j}`));
  map.edges.length = m;
  return map;
};

// A drawn map.
const drawn = await render(pair);
assert.deepEqual(Object.keys(drawn), ['ok', 'svg', 'reason', 'warnings', 'grid', 'crossings', 'bends']);
assert.equal(drawn.ok, true);
assert.deepEqual(drawn.grid, [2, 1]);
assert.equal(drawn.reason, null);
assert.ok(drawn.svg.startsWith('<svg '));

// Refused maps: an answer with ok false and the reason.
for (const [name, map, reason] of [
  ['one module', { nodes: [node('A', '甲公司')], edges: [] }, '关系图有问题：这些模块没有任何连线：甲公司'],
  ['no modules', { title: '空图' }, '模块 0 个，少于 2 个，画不成法律关系图。'],
  ['ten modules', chain(10), '模块 10 个，超过 9 个。请先精简到 9 个以内（保留当事人与争议指向的合同/款项）。'],
  ['thirteen relations', forward(6, 13), '关系 13 条，超过 12 条。请先精简到 12 条以内。'],
  ['opposite arrows', { ...pair, edges: [edge('A', 'B', '租赁'), edge('B', 'A', '返还')] },
    '关系图有问题：「甲公司」与「乙公司」之间有方向相反的两条线，会叠在一起画不出来'],
  ['a self-loop', { ...pair, edges: [edge('A', 'B', '租赁'), edge('B', 'B', '自借')] },
    '「自借」起止是同一个模块，关系图画不出指向自己的线；改成指向对应的客体（合同、款项、股权）'],
  ['an unconnected module', { nodes: [...pair.nodes, node('C', '丙公司')], edges: pair.edges }, '关系图有问题：这些模块没有任何连线：丙公司'],
  ['kind Subject', { ...pair, nodes: [node('A', '甲公司', { kind: 'Subject' }), node('B', '乙公司')] },
    '关系图有问题：A 的 kind 只能是 主体 / 客体（收到 Subject）'],
]) {
  const answer = await render(map);
  assert.deepEqual(answer, { ok: false, svg: '', reason, warnings: [], grid: null, crossings: null, bends: null }, name);
}
// Nine modules and twelve relations are the largest maps drawn.
assert.equal((await render(chain(9))).ok, true);
assert.equal((await render(forward(6, 12))).ok, true);

// Two arrows with the same ends are one relation, labelled with both names.
const merged = { ...pair, edges: [['A', 'B', '租赁'], edge('A', 'B', '借款')] };
const mergedDrawn = await render(merged);
assert.equal(mergedDrawn.ok, true);
assert.ok(mergedDrawn.svg.includes('租赁；借款'), mergedDrawn.svg);

// Rejected calls, with the render's texts.
for (const [name, args, text] of [
  ['timeline style name', [pair, '松烟风'], '风格只能是 松石风 / 白描 / 听澜风，收到 松烟风'],
  ['emphasis in 白描', [pair, '白描', [], [0]], '白描不提供强调选项，却带了强调；请改用松石风或清空强调'],
  ['three emphases', [pair, '松石风', ['A'], [0, 0]], '重点至多两处（主体与关系合计）'],
  ['an unknown module', [pair, '松石风', ['Z']], '重点主体「Z」不在 nodes 里'],
  ['a merged-away relation', [merged, '松石风', [], [1]], '重点关系编号 1 越界'],
]) {
  const [map, visualMode, emphasisNodes = [], emphasisEdges = []] = args;
  assert.equal(await rejection({ map, visualMode, emphasisNodes, emphasisEdges }), text, name);
}
// Emphasis is drawn in 松石风, and the other styles draw without it.
for (const style of ['白描', '听澜风']) assert.equal((await render(pair, style)).ok, true, style);
assert.equal((await render(pair, '松石风', ['A'], [0])).ok, true);

// The shell insists on every argument.
assert.equal(
  await rejection({ map: pair, visualMode: '松石风', emphasisNodes: [] }),
  `invalid args \`emphasisEdges\` for command \`${COMMAND}\`: command ${COMMAND} missing required key emphasisEdges`,
);
assert.match(await rejection({ map: pair, visualMode: '松石风', emphasisNodes: [], emphasisEdges: '0' }), /^invalid args `emphasisEdges`/);

// The same map draws the same picture; other labels keep the layout.
const star = { nodes: [node('A', '甲'), node('B', '乙'), node('C', '丙'), node('D', '丁')],
  edges: [edge('A', 'B', '出租'), edge('A', 'C', '担保'), edge('A', 'D', '借款'), edge('B', 'C', '转租')] };
const first = await render(star);
assert.equal((await render(star)).svg, first.svg);
const relabelled = await render({ ...star, edges: star.edges.map((e) => ({ ...e, label: `${e.label}关系` })) });
assert.deepEqual([relabelled.grid, relabelled.crossings, relabelled.bends], [first.grid, first.crossings, first.bends]);

// Two renders at once both answer.
const [one, two] = await Promise.all([render(chain(5)), render(forward(5, 7))]);
assert.equal(one.ok && two.ok, true);
assert.equal((await render(chain(5))).svg, one.svg);

console.log('legal-relation commands: ok');
