import { describe, expect, it } from 'vitest';
import { identityForm } from './exportIdentity';

describe('export identity form', () => {
  it('fills every row from what is stored', () => {
    const form = identityForm({ firm_name: { mode: 'fill', value: '某某律师事务所' }, date_mode: 'arabic', logo_file: 'logo.png' });
    expect(form.firm_name).toEqual({ mode: 'fill', value: '某某律师事务所' });
    expect(form.phone).toEqual({ mode: 'hidden', value: '' });
    expect(form.date_mode).toBe('arabic');
    expect(form.logo_file).toBe('logo.png');
  });

  it('reads odd values as the defaults', () => {
    const form = identityForm({ address: { mode: 'bold', value: 3 }, date_mode: 'roman' });
    expect(form.address).toEqual({ mode: 'hidden', value: '' });
    expect(form.date_mode).toBe('cn_digits');
    expect(identityForm(null).bar_no.mode).toBe('hidden');
  });
});
