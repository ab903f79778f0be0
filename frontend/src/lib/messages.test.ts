import { describe, expect, it } from 'vitest';
import { friendlyMessage, withExistingSettingsMenus } from './messages';
import refusals from './reportRefusals.json';

describe('friendlyMessage', () => {
  it('keeps a plain Chinese sentence as it is', () => {
    expect(friendlyMessage('文件有打开密码')).toEqual({ summary: '文件有打开密码', details: null });
    expect(friendlyMessage('')).toEqual({ summary: '', details: null });
  });

  it.each([
    ['provider_request_failed code=upstream status=502 body=Bad Gateway', 'AI 服务暂时出错（服务端没有正常响应），请稍后重试。'],
    ['Pi Provider 认证失败：invalid api key。请前往「设置 → AI」重新配置凭据后重试。', 'AI 服务拒绝了请求：密钥无效或没有权限。请到「设置 → AI 服务」检查后重试。'],
    ['status=429 rate limit reached', 'AI 服务繁忙或额度已用完，请稍后重试。'],
    ['write_case_overview_report was not called before the turn ended', '分析过程中出现内部错误，请稍后重试；问题持续时可把下面的详情发给技术支持。'],
    ['request timed out after 900s', 'AI 服务响应超时，请稍后重试。'],
  ])('puts internal text %s under a Chinese summary', (raw, summary) => {
    const m = friendlyMessage(raw);
    expect(m.summary).toBe(summary);
    expect(m.details).toBe(withExistingSettingsMenus(raw));
    expect(m.summary).not.toMatch(/status=|_/);
  });

  it.each([
    ['初次分析真实执行失败：case_overview_exit_gate_failed:写入案件总览报告被拒：内部错误:Reporter 必须先通过案件正门工具真实取得至少一份材料正文', 'AI 写报告前没有读过任何一份材料的正文'],
    ['case_overview_exit_gate_failed:写入案件总览报告被拒：参数错误:增量轮没有读取材料变化清单，无法说明这轮该重读什么', 'AI 没有先读这一轮的材料变化清单'],
    ['case_overview_exit_gate_failed:写入案件总览报告被拒：参数错误:增量稿缺少上一版已有的章节：二、争议焦点。', 'AI 的报告少了上一版已有的章节'],
    ['case_overview_exit_gate_failed:写入案件总览报告被拒：内部错误:别的原因', 'AI 的报告不符合要求'],
  ])('names what a refused report lacked: %s', (raw, cause) => {
    const m = friendlyMessage(raw);
    expect(m.summary).toBe(`AI 交来的案件总览报告没有被接受：${cause}。点「重新分析」可以让 AI 重写一次；反复出现时请在「设置 → AI 服务」换用更可靠的模型。`);
    expect(m.summary).not.toMatch(/内部错误/);
    expect(m.details).toBe(raw);
  });

  // Every cause the back end's tests hold its refusals to, in a failure as
  // the job records it: the gate's code, then the write tool's refusal or
  // the gate's own sentence.
  it.each(refusals.causes.map((c) => [c.cause, c] as const))('names the refused round\'s cause %s', (_cause, c) => {
    const said = c.from === 'write_tool' ? `写入案件总览报告被拒：参数错误:前文${c.words}后文` : `前文${c.words}后文`;
    const raw = `初次分析真实执行失败：${refusals.gateCode}:${said}`;
    const m = friendlyMessage(raw);
    const lead = c.handedIn ? 'AI 交来的案件总览报告没有被接受' : 'AI 这一轮没有写成案件总览报告';
    expect(m.summary).toBe(`${lead}：${c.text}。点「重新分析」可以让 AI 重写一次；反复出现时请在「设置 → AI 服务」换用更可靠的模型。`);
    expect(m.details).toBe(raw);
  });

  it('reads a refused round of a cause it does not know as refused, never as an internal error', () => {
    expect(friendlyMessage(`${refusals.gateCode}:另一种原因`).summary).toMatch(/^AI 这一轮没有写成案件总览报告。点「重新分析」/);
  });

  it('names settings menus that exist', () => {
    expect(withExistingSettingsMenus('请到「设置 → 必要设置」配好 DeepSeek Key。')).toBe('请到「设置 → AI 服务」配好 DeepSeek Key。');
    expect(friendlyMessage('请前往「设置 → AI」重新选择模型后重试。').summary).toBe('请前往「设置 → AI 服务」重新选择模型后重试。');
  });
});

describe('errorText', async () => {
  const { errorText } = await import('../ipc');
  it('names the settings menus the page has', () => {
    expect(errorText(new Error('Pi Provider 当前模型不可用：gone。请前往「设置 → AI」重新选择模型后重试。'))).toBe(
      'Pi Provider 当前模型不可用：gone。请前往「设置 → AI 服务」重新选择模型后重试。',
    );
  });
});
