// The skill library's commands on the loopback host of the real program on
// a fresh home: the seeded built-ins in the listing, the typed sources that
// never reach the network, built-ins that can be disabled but not removed,
// and the headless ZIP picker.
//
//   node skill_library_commands_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { invoker, runtimeInfo } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);

async function refusal(command, args) {
  try {
    const answer = await invoke(command, args);
    assert.fail(`${command} answered ${JSON.stringify(answer)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    return e.message;
  }
}

const list = await invoke('skill_library_list_metadata');
assert.equal(list.length, 47);
for (const item of list) {
  assert.equal(item.recordKind, 'installed');
  assert.equal(item.sourceLabel, '内置');
  assert.equal(item.libraryState, 'built_in');
  assert.equal(item.availableActions.uninstall, false);
  assert.notEqual(item.description, '');
}

const commit = 'a'.repeat(40);
for (const [source, text] of [
  ['http://github.com/o/r', 'invalid_source_url: WebView 只接受 https 来源;本地归档必须经 Host picker'],
  ['https://gitlab.com/o/r', 'unsupported_source: 非 GitHub 远程技能来源在 0.5 首版 fail-closed'],
  ['https://github.com/o/r/tree/main', 'unresolved_revision: '],
  [`https://github.com/o/r/tree/${commit}`, 'network_disabled: '],
]) {
  assert.ok((await refusal('skill_library_propose_acquisition', { source })).includes(text), source);
}
assert.deepEqual(await invoke('skill_library_list_pending_acquisitions'), []);

const first = list[0];
assert.match(await refusal('skill_library_logical_uninstall', { skillId: first.skillId }), /builtin_not_removable: 内置技能不可删除/);
const off = await invoke('skill_library_set_enabled', { skillId: first.skillId, enabled: false });
assert.equal(off.effectiveFrom, 'next_agent_run');
assert.equal(off.currentRunUnchanged, true);
assert.equal(off.metadata.enabled, false);
assert.equal(off.metadata.libraryState, 'disabled');
const on = await invoke('skill_library_set_enabled', { skillId: first.skillId, enabled: true });
assert.equal(on.metadata.libraryState, 'built_in');
assert.match(await refusal('skill_library_set_enabled', { skillId: 'nope', enabled: true }), /not_found: 技能库对象不存在/);

assert.match(
  await refusal('skill_library_confirm_install', {
    candidateId: 'nope',
    expectedArchiveSha256: 'A'.repeat(64),
    expectedContentSha256: 'a'.repeat(64),
  }),
  /invalid_digest/,
);
assert.match(
  await refusal('skill_library_confirm_install', {
    candidateId: 'nope',
    expectedArchiveSha256: 'a'.repeat(64),
    expectedContentSha256: 'a'.repeat(64),
  }),
  /not_found: 技能库对象不存在/,
);
// Headless, the desktop's open dialog cannot be shown: the picker says so.
assert.ok((await refusal('skill_library_pick_local_acquisition', {})).length > 0);
console.log('skill library commands: ok');
