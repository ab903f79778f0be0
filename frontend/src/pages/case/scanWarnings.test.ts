import { describe, expect, it } from 'vitest';
import { scanWarningLines, scanWarningText, unreadableFolderText } from './scanWarnings';
import { warningLines } from '../import/importing';

describe('scan warnings', () => {
  it.each([
    ['permission_denied', '文件夹「证据/锁定的文件夹」无法读取（没有权限），其中的文件没有登记和分析；改好它的读取权限后点“重新扫描文件夹”即可补上。'],
    ['read_failed', '文件夹「证据/锁定的文件夹」无法读取，其中的文件没有登记和分析；能够读取后点“重新扫描文件夹”即可补上。'],
    ['missing', '文件夹「证据/锁定的文件夹」已不在案件文件夹中。'],
    ['readable', '文件夹「证据/锁定的文件夹」现在可以读取了，点“重新扫描文件夹”即可把其中的文件补上。'],
    ['something_new', '文件夹「证据/锁定的文件夹」无法读取，其中的文件没有登记和分析；能够读取后点“重新扫描文件夹”即可补上。'],
  ])('a folder unread for %s', (reason, text) => {
    expect(unreadableFolderText({ relativePath: '证据/锁定的文件夹', reason })).toBe(text);
  });

  it('names each folder once, with its reason where the detail gives one, and no raw code', () => {
    const codes = ['source_scan_partial', 'unreadable_directory:锁定的文件夹', 'unreadable_directory:其他', 'source_permission_denied'];
    const lines = scanWarningLines(codes, [{ relativePath: '锁定的文件夹', reason: 'permission_denied' }]);
    expect(lines).toEqual([
      '文件夹「锁定的文件夹」无法读取（没有权限），其中的文件没有登记和分析；改好它的读取权限后点“重新扫描文件夹”即可补上。',
      '文件夹「其他」无法读取（没有读取权限或连接中断），其中的文件没有登记和分析；能够读取后点“重新扫描文件夹”即可补上。',
      '有文件没有读取权限，未能读取。',
    ]);
    for (const line of lines) expect(line).not.toMatch(/[a-z]_[a-z]/);
    // Without a named folder, the partial scan has its own line.
    expect(scanWarningLines(['source_scan_partial'])).toEqual(['有文件夹读不了，其中的文件没有登记和分析。']);
    expect(scanWarningText('unreadable_directory:')).toBeNull();
    expect(scanWarningText('x_unknown')).toBeNull();
  });

  it('the import page reads the scan warnings and its own the same way', () => {
    const lines = warningLines(
      ['analysis_authority_unavailable', 'source_scan_partial', 'unreadable_directory:锁定的文件夹', 'x_unknown'],
      [{ relativePath: '锁定的文件夹', reason: 'permission_denied' }],
    );
    expect(lines).toEqual([
      '尚未启用可用的 AI 服务，材料分析会在启用后开始。',
      '文件夹「锁定的文件夹」无法读取（没有权限），其中的文件没有登记和分析；改好它的读取权限后点“重新扫描文件夹”即可补上。',
      '导入提示：x_unknown',
    ]);
  });
});
