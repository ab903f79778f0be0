import { describe, expect, it } from 'vitest';
import { curateFailureText } from './curation';

describe('curation wording', () => {
  it('words a code, a model failure with its message, and leaves other texts', () => {
    expect(curateFailureText('expired')).toBe('预览已超过十分钟，请重新预览（expired）');
    expect(curateFailureText('model_not_ready\u001f凭据缺失')).toBe('模型还不能用（model_not_ready）：凭据缺失');
    expect(curateFailureText('invalid args `input`')).toBe('invalid args `input`');
  });
});
