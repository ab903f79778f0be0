import { describe, expect, it } from 'vitest';
import {
  documentSegments, emphasisPicks, relationBlockMap, relationEdges, relationEmphasis, relationStyleFor, withEmphasis,
} from './diagrams';

// Two arrows A→B (one written as an array) are one relation; B→C is the second.
const map = {
  nodes: [
    { id: 'A', name: '甲公司' },
    { id: 'B', name: '乙公司', emphasis: true },
    { id: 'C', name: '借款合同', kind: '客体' },
  ],
  edges: [['A', 'B', '租赁'], { from: 'A', to: 'B', label: '借款' }, { from: 'B', to: 'C', label: '签订', emphasis: true }],
};

describe('legal-relation maps on the pages', () => {
  it.each([
    ['松烟风', '松石风'],
    ['白描', '白描'],
    ['点阵风', '听澜风'],
    ['其他', '其他'],
  ])('workspace style %s draws the map as %s', (mode, style) => {
    expect(relationStyleFor(mode)).toBe(style);
  });

  it('numbers relations as the merged list does', () => {
    expect(relationEdges(map).map((e) => [e.number, e.label, e.positions])).toEqual([
      [0, '租赁；借款', [0, 1]],
      [1, '签订', [2]],
    ]);
    expect(relationEmphasis(map)).toEqual({ nodes: ['B'], edges: [1] });
    expect(emphasisPicks(map)).toEqual(['n:B', 'e:1']);
  });

  it('writes the picks back as flags, a relation on its first arrow', () => {
    const picked = withEmphasis(map, ['n:A', 'e:0']);
    expect(relationEmphasis(picked)).toEqual({ nodes: ['A'], edges: [0] });
    const edges = picked.edges as unknown[];
    expect((edges[1] as { emphasis?: boolean }).emphasis).toBeUndefined();
    expect((edges[2] as { emphasis?: boolean }).emphasis).toBeUndefined();
    expect(relationEmphasis(withEmphasis(map, []))).toEqual({ nodes: [], edges: [] });
    // The stored map is left as it was.
    expect(emphasisPicks(map)).toEqual(['n:B', 'e:1']);
  });
});

describe('relation blocks of a document', () => {
  const block = (json: string) => '```quillmark-visual\n' + json + '\n```';

  it('cuts out legal-relation blocks and leaves the rest as text', () => {
    const relation = block('{"layout":"legal_relation","nodes":[],"edges":[]}');
    const other = block('{"layout":"relation_tree"}');
    const broken = block('{not json');
    const segments = documentSegments(`前言\n\n${relation}\n\n${other}\n${broken}\n结语`);
    expect(segments.map((s) => s.kind)).toEqual(['text', 'relation', 'text']);
    expect(segments[2].kind === 'text' && segments[2].text).toContain('relation_tree');
    expect(documentSegments('')).toEqual([{ kind: 'text', text: '' }]);
  });

  it('reads a block as the save check does', () => {
    const m = relationBlockMap({
      layout: 'legal_relation',
      nodes: [{ id: ' A ', label: '甲' }, { id: 'B', name: '乙', label: '别名' }],
      relations: [{ from: 'A ', to: ' B', label: ' 担保 ', style: 'dashed' }, { from: 'A', to: 'B', label: 'x', style: 'solid', line: '虚线' }],
    });
    expect(m.relations).toBeUndefined();
    expect(m.nodes).toEqual([{ id: 'A', label: '甲', name: '甲' }, { id: 'B', name: '乙', label: '别名' }]);
    expect(m.edges).toEqual([
      { from: 'A', to: 'B', label: '担保', style: 'dashed', line: '虚线' },
      { from: 'A', to: 'B', label: 'x', style: 'solid', line: '虚线' },
    ]);
  });
});
