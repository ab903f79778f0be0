import { describe, expect, it } from 'vitest';
import { dispositionText, installedOf, pendingText, shortHash, sourceText, stateText, type SkillCandidate, type SkillItem } from './skills';

function item(over: Partial<SkillItem>): SkillItem {
  return {
    metadataId: 'm', recordKind: 'installed', skillId: 's', candidateId: null, name: 'contract-review', description: '合同审查',
    libraryState: 'built_in', registryStatus: 'enabled', sourceLabel: '内置', version: '1.0.0', contentSha256: 'a'.repeat(64),
    enabled: true, removable: false, shadowsBuiltIn: false, capabilityFindings: [],
    availableActions: { enable: false, disable: true, uninstall: false }, pendingChange: null, ...over,
  };
}

describe('the skill library page', () => {
  it('names states and pending changes', () => {
    expect(stateText(item({}))).toBe('内置 · 已启用');
    expect(stateText(item({ libraryState: 'disabled', registryStatus: 'uninstalled' }))).toBe('已卸载');
    expect(pendingText(item({ pendingChange: { action: 'enable', effectiveFrom: 'next_agent_run', nextEpoch: 2 } }))).toBe(
      '下一次 AI 运行起启用',
    );
    expect(pendingText(item({}))).toBe('');
  });

  it('lists installed skills only, narrowed by a word', () => {
    const all = [item({ name: 'contract-review' }), item({ name: 'x', recordKind: 'quarantined' }), item({ name: 'memo', description: '备忘录' })];
    expect(installedOf(all, '').map((i) => i.name)).toEqual(['contract-review', 'memo']);
    expect(installedOf(all, '备忘').map((i) => i.name)).toEqual(['memo']);
  });

  it('explains candidates', () => {
    const c = { disposition: 'installable', canonicalUrl: 'file:///quillmark-assistant-authored.zip' } as SkillCandidate;
    expect(dispositionText(c)).toBe('扫描通过，可确认安装');
    expect(sourceText(c)).toBe('AI 助手拟稿（用户确认）');
    expect(dispositionText({ ...c, disposition: 'quarantined' })).toMatch(/已隔离/);
    expect(shortHash('b'.repeat(64))).toBe(`${'b'.repeat(12)}…`);
  });
});
