import { describe, expect, it } from 'vitest';
import { filterElementTypes, groupElementTypes } from './elements';

describe('element templates', () => {
  const types = [
    { id: 'complaint_divorce', name: '离婚纠纷起诉状', category: '起诉状' },
    { id: 'complaint_sales', name: '买卖合同起诉状', category: '起诉状' },
    { id: 'application_distribution', name: '参与分配申请书', category: '申请书' },
  ];
  it('groups by category in order and marks the types with a schema', () => {
    const groups = groupElementTypes(types, ['complaint_divorce']);
    expect(groups.map((g) => g.category)).toEqual(['起诉状', '申请书']);
    expect(groups[0]!.types.map((t) => t.generatable)).toEqual([true, false]);
  });
  it('filters by name or id', () => {
    expect(filterElementTypes(types, '离婚').map((t) => t.id)).toEqual(['complaint_divorce']);
    expect(filterElementTypes(types, ' SALES ').map((t) => t.id)).toEqual(['complaint_sales']);
    expect(filterElementTypes(types, '')).toHaveLength(3);
  });
});
