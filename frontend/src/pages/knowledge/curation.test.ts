import { describe, expect, it } from 'vitest';
import { curateFailureText, noteVerifyFailureText } from './curation';

describe('curation wording', () => {
  it('words a code, a model failure with its message, and leaves other texts', () => {
    expect(curateFailureText('expired')).toBe('预览已超过十分钟，请重新预览（expired）');
    expect(curateFailureText('model_not_ready\u001f凭据缺失')).toBe('模型还不能用（model_not_ready）：凭据缺失');
    expect(curateFailureText('invalid args `input`')).toBe('invalid args `input`');
  });

  it('words the confirmation codes, a missing note as the note', () => {
    expect(noteVerifyFailureText('not_research_note')).toBe('这篇不是研究笔记，不能确认（not_research_note）');
    expect(noteVerifyFailureText('not_found')).toBe('这篇笔记已不在了（not_found）');
    expect(noteVerifyFailureText('kb_not_configured')).toBe('还没有绑定知识库（kb_not_configured）');
  });
});
