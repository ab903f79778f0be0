import { describe, expect, it } from 'vitest';
import { clockText, courtItemText, courtRefusalText, nextCourtDeliveryPrompt, readCourtDeliveryPrompt, secondsLeft } from './courtDelivery';

const event = (over: Record<string, unknown> = {}, control: Record<string, unknown> = {}) => ({
  kind: 'court-delivery-confirmation', runId: 'r1', sessionId: 's1',
  control: {
    controlId: 'c1', confirmationRef: 'a'.repeat(64), deliveryRef: 'd'.repeat(64), court: null, normalizedCaseNumber: null, caseMatch: 'exact',
    documents: [{ documentRef: '1'.repeat(64), displayName: '传票', mediaType: 'application/pdf' }, { documentRef: '2'.repeat(64), displayName: '举证通知书', mediaType: 'application/pdf' }],
    expiresAt: '2027-01-01T00:05:00+00:00', requiresUserConfirmation: true, ...control,
  },
  ...over,
});

describe('a court delivery waiting for the lawyer', () => {
  it('is read from its own event of this conversation only', () => {
    const p = readCourtDeliveryPrompt(event(), 's1');
    expect(p).toMatchObject({ controlId: 'c1', runId: 'r1', confirmationRef: 'a'.repeat(64), court: null, expiresAt: '2027-01-01T00:05:00+00:00' });
    expect(p!.documents.map((d) => d.displayName)).toEqual(['传票', '举证通知书']);
    expect(readCourtDeliveryPrompt(event(), 's2')).toBeNull();
    expect(readCourtDeliveryPrompt(event({ kind: 'run-state' }), 's1')).toBeNull();
    expect(readCourtDeliveryPrompt(event({}, { requiresUserConfirmation: false }), 's1')).toBeNull();
  });

  it('after a partial redeem offers again only the failed documents that may be retried', () => {
    const p = readCourtDeliveryPrompt(event(), 's1')!;
    const items = [
      { documentRef: '1'.repeat(64), attachmentId: 'att1', displayName: '传票', status: 'queued', reasonCode: null, retryable: true },
      { documentRef: '2'.repeat(64), attachmentId: null, displayName: '举证通知书', status: 'failed', reasonCode: 'http_status', retryable: true },
    ];
    const next = nextCourtDeliveryPrompt(p, { status: 'partial', reasonCode: null, items, retryConfirmationRef: 'b'.repeat(64), retryExpiresAt: 'later' });
    expect(next).toMatchObject({ confirmationRef: 'b'.repeat(64), expiresAt: 'later' });
    expect(next!.documents.map((d) => d.displayName)).toEqual(['举证通知书']);
    expect(nextCourtDeliveryPrompt(p, { status: 'partial', reasonCode: 'court_delivery_retry_capability_unavailable', items })).toBeNull();
    expect(items.map(courtItemText)).toEqual(['已入库，等待识别', '法院平台暂时没有给出文书，可重试']);
    expect(courtItemText({ ...items[1], retryable: false, reasonCode: 'unsafe_file_name' })).toBe('未入库（unsafe_file_name）');
  });

  it('says why a redeem was refused, and how long is left', () => {
    expect(courtRefusalText('confirmation_scope_inactive')).toMatch(/这一轮对话已结束/);
    expect(courtRefusalText('something_new')).toBe('没有入库（something_new）');
    expect(secondsLeft('2027-01-01T00:05:00+00:00', Date.parse('2027-01-01T00:03:30Z'))).toBe(90);
    expect(secondsLeft('2027-01-01T00:05:00+00:00', Date.parse('2027-01-01T00:06:00Z'))).toBe(0);
    expect(clockText(90)).toBe('1:30');
  });
});
