import { describe, expect, it } from 'vitest';
import { backupLabel, formChanged, kbEditFailureText, parseTopics, savedText } from './kbEdit';

describe('entry editor wording and form rules', () => {
  it('reads a refusal code with the code kept, other texts as they are', () => {
    expect(kbEditFailureText('changed_externally')).toBe('文件在打开之后被别处改过，这次没有写入；请先「重新载入」再改（changed_externally）');
    expect(kbEditFailureText('command x missing required key y')).toBe('command x missing required key y');
  });
  it('splits topics at either comma, 顿号 and semicolons', () => {
    expect(parseTopics('违约责任， 合同解除、,  ;管辖')).toEqual(['违约责任', '合同解除', '管辖']);
    expect(parseTopics('  ')).toEqual([]);
  });
  it('counts line endings and trailing blanks as no change, as the save does', () => {
    const read = { title: '标题', body: '一\n二\n', fileSha256: 'x' };
    expect(formChanged({ title: ' 标题 ', body: '一\r\n二\r\n\r\n' }, read)).toBe(false);
    expect(formChanged({ title: '标题', body: '一\n三' }, read)).toBe(true);
  });
  it('names a backup by its time, or its file when the time is unknown', () => {
    expect(backupLabel({ backupId: 'a.20250301-143005.md', savedAt: '' })).toBe('a.20250301-143005.md');
    expect(savedText({ verifiedReset: true, fileSha256: 'h' }, true)).toMatch(/撤销核验标记/);
    expect(savedText({ verifiedReset: false, fileSha256: 'h' }, false)).toBe('内容没有变化，未写入文件。');
  });
});
