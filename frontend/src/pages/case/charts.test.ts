import { describe, expect, it } from 'vitest';
import { kindLabel, visualErrorText } from './charts';

describe('chart workspace texts', () => {
  it('maps the codes it knows and passes others on', () => {
    expect(visualErrorText('visual_workspace_stale_revision')).toBe('图表已在别处修改，已重新读取，请再操作一次（visual_workspace_stale_revision）');
    expect(visualErrorText('visual_workspace_save_failed')).toBe('visual_workspace_save_failed');
    expect(kindLabel('legal_relation')).toBe('法律关系图');
    expect(kindLabel('unknown_kind')).toBe('unknown_kind');
  });
});
