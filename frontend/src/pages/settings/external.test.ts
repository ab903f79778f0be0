import { describe, expect, it } from 'vitest';
import { checkAccountId, deepseekStatusView, storedKey } from './external';

describe('external services', () => {
  it('names every DeepSeek key state', () => {
    expect(deepseekStatusView('configured').type).toBe('success');
    expect(deepseekStatusView('missing').label).toContain('未配置');
    expect(deepseekStatusView('invalid').type).toBe('danger');
    expect(deepseekStatusView('anything').type).toBe('info');
  });
  it('finds the stored key of a service', () => {
    const list = [
      { handle: 'a', revision: 1, state: 'revoked', secret_present: true, provider_or_connector_id: 'research.exa' },
      { handle: 'b', revision: 2, state: 'valid', secret_present: true, provider_or_connector_id: 'research.exa' },
    ];
    expect(storedKey(list, 'research.exa')?.handle).toBe('b');
    expect(storedKey(list, 'research.firecrawl')).toBeNull();
  });
  it('checks an account id only when one is typed', () => {
    expect(checkAccountId('  ')).toBeNull();
    expect(checkAccountId('0123456789abcdef0123456789ABCDEF')).toBeNull();
    expect(checkAccountId('abc')).toContain('32 位');
  });
});

import { keyCheckRequest } from './keyCheck';

describe('key check', () => {
  it('picks the command of each vendor', () => {
    expect(keyCheckRequest({ vendor: 'deepseek', apiKey: ' k ', endpoint: ' ', model: '' })).toEqual({
      command: 'verify_deepseek_key',
      args: { apiKey: ' k ', endpoint: null },
    });
    expect(keyCheckRequest({ vendor: 'openai_compat', apiKey: '', endpoint: 'http://h/v1', model: 'm' }).args).toEqual({
      apiKey: '',
      endpoint: 'http://h/v1',
      model: 'm',
    });
  });
});
