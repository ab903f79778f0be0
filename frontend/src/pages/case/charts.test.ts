import { describe, expect, it } from 'vitest';
import { kindLabel, listedOmissions, visualErrorText } from './charts';

describe('chart workspace texts', () => {
  it('maps the codes it knows and passes others on', () => {
    expect(visualErrorText('visual_workspace_stale_revision')).toBe('图表已在别处修改，已重新读取，请再操作一次（visual_workspace_stale_revision）');
    expect(visualErrorText('visual_workspace_save_failed')).toBe('visual_workspace_save_failed');
    expect(visualErrorText('visual_export_write_failed: Permission denied (os error 13)')).toBe(
      '无法写入文件，原文件未改动：Permission denied (os error 13)（visual_export_write_failed）',
    );
    expect(visualErrorText('other_code: detail')).toBe('other_code: detail');
    expect(kindLabel('legal_relation')).toBe('法律关系图');
    expect(kindLabel('unknown_kind')).toBe('unknown_kind');
  });
});

describe('omission records listed', () => {
  it('keeps those that leave something out, as the exported files do', () => {
    const records = [
      { id: 'a', omitted: ['50万元'], aligned: true },
      { id: 'b', omitted: [], bodyDropped: '正文', aligned: true },
      { id: 'c', omitted: [], aligned: false },
      { id: 'd', omitted: [], bodyDropped: '', aligned: true },
      { id: 'e', omitted: ['x'], aligned: false },
      { id: 'f', omitted: [], bodyDropped: null, aligned: true },
    ];
    expect(listedOmissions(records).map((r) => r.id)).toEqual(['a', 'b', 'd', 'e']);
  });
});
