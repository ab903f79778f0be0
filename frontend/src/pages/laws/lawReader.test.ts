import { describe, expect, it } from 'vitest';
import { nodeTitle, pageStartFor, versionLabel } from './lawReader';

describe('law reader rules', () => {
  it('puts a position on the page that holds it', () => {
    expect(pageStartFor(0)).toBe(0);
    expect(pageStartFor(19)).toBe(0);
    expect(pageStartFor(20)).toBe(20);
    expect(pageStartFor(45, 20)).toBe(40);
  });
  it('names versions and nodes', () => {
    expect(versionLabel({ effectiveDate: '2018-10-26', status: 'repealed' })).toBe('2018-10-26（已废止或被新版取代）');
    expect(versionLabel({ effectiveDate: null, status: 'effective' })).toBe('施行日未标（现行有效）');
    expect(nodeTitle({ chapter: '第一章 总则', section: null })).toBe('第一章 总则');
    expect(nodeTitle({ chapter: null, section: null })).toBe('未分章');
  });
});
