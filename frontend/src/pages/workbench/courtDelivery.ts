// A court delivery that waits for the lawyer in the conversation: the
// documents the agent's intake could not fetch, offered once more for five
// minutes, and what the redeem (`confirm_court_delivery_ingress_v5`) made
// of them, with the next offer when some can be tried again.

export interface CourtDeliveryDocument {
  documentRef: string;
  displayName: string;
  mediaType: string;
}

export interface CourtDeliveryPrompt {
  controlId: string;
  runId: string;
  confirmationRef: string;
  court: string | null;
  normalizedCaseNumber: string | null;
  documents: CourtDeliveryDocument[];
  expiresAt: string;
}

export interface CourtDeliveryIngressItem {
  documentRef: string;
  attachmentId: string | null;
  displayName: string;
  status: string;
  reasonCode: string | null;
  retryable: boolean;
}

export interface CourtDeliveryIngressOutcome {
  status: string;
  reasonCode: string | null;
  items: CourtDeliveryIngressItem[];
  retryConfirmationRef?: string;
  retryExpiresAt?: string;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

// The prompt of a "court-delivery-confirmation" event of `sessionId`, or
// none for any other event.
export function readCourtDeliveryPrompt(payload: unknown, sessionId: string): CourtDeliveryPrompt | null {
  if (!payload || typeof payload !== 'object') return null;
  const e = payload as Record<string, unknown>;
  if (e.kind !== 'court-delivery-confirmation' || e.sessionId !== sessionId) return null;
  const c = (e.control ?? {}) as Record<string, unknown>;
  const ref = text(c.confirmationRef);
  const expiresAt = text(c.expiresAt);
  if (!ref || !expiresAt || c.requiresUserConfirmation !== true) return null;
  const documents = (Array.isArray(c.documents) ? c.documents : []).flatMap((d: Record<string, unknown>) => {
    const documentRef = text(d?.documentRef);
    const displayName = text(d?.displayName);
    return documentRef && displayName ? [{ documentRef, displayName, mediaType: text(d.mediaType) ?? 'application/pdf' }] : [];
  });
  return {
    controlId: text(c.controlId) ?? ref, runId: text(e.runId) ?? '', confirmationRef: ref, court: text(c.court),
    normalizedCaseNumber: text(c.normalizedCaseNumber), documents, expiresAt,
  };
}

// The redeem's outcome carried on: the documents offered again, under the
// new reference, are the failed ones that may be retried.
export function nextCourtDeliveryPrompt(prompt: CourtDeliveryPrompt, outcome: CourtDeliveryIngressOutcome): CourtDeliveryPrompt | null {
  if (!outcome.retryConfirmationRef || !outcome.retryExpiresAt) return null;
  const again = new Set(outcome.items.filter((i) => !i.attachmentId && i.retryable).map((i) => i.documentRef));
  return {
    ...prompt, confirmationRef: outcome.retryConfirmationRef, expiresAt: outcome.retryExpiresAt,
    documents: prompt.documents.filter((d) => again.has(d.documentRef)),
  };
}

// Why a redeem was refused, as the lawyer reads it.
const REFUSALS: Record<string, string> = {
  confirmation_expired: '这次确认已过期（5 分钟内有效），没有下载；请在本案再贴一次短信',
  confirmation_surface_scope_stale: '工作台已重新打开，这次确认已失效，没有下载；请在本案再贴一次短信',
  confirmation_scope_inactive: '这一轮对话已结束，这次确认已失效，没有下载；请在本案再贴一次短信',
  confirmation_scope_stale: '案件信息在此期间有变动，这次确认已失效，没有下载；请在本案再贴一次短信',
  confirmation_replayed: '这次确认已经用过了',
  confirmation_cancelled: '这次确认已取消',
  confirmation_not_found: '找不到这次确认，没有下载',
  court_delivery_document_set_changed: '法院送达的文书清单已变化，没有下载；请在本案再贴一次短信',
  court_delivery_changed: '法院送达的内容已变化，没有下载；请在本案再贴一次短信',
  court_delivery_refresh_failed: '没能重新读取法院送达清单，没有下载；请稍后在本案再贴一次短信',
  court_delivery_confirmation_key_unavailable: '法院送达审计密钥不可用，没有下载',
};
export function courtRefusalText(code: string | null): string {
  return (code && REFUSALS[code]) ?? `没有入库${code ? `（${code}）` : ''}`;
}

// One document of the outcome: in the case, or why not.
const ATTACHMENT_STATUS: Record<string, string> = {
  ready: '已入库',
  queued: '已入库，等待识别',
  processing: '已入库，正在识别',
  partial: '已入库，部分内容未能识别',
};
const ITEM_REASONS: Record<string, string> = {
  http_status: '法院平台暂时没有给出文书',
  request_timed_out: '下载超时',
  attachment_registration_failed: '已下载，但没能登记到本案',
  extraction_failed: '已入库，但没能识别文字',
};
export function courtItemText(item: CourtDeliveryIngressItem): string {
  if (item.attachmentId) {
    if (item.reasonCode === 'extraction_failed' || item.status === 'failed') return ITEM_REASONS.extraction_failed;
    return ATTACHMENT_STATUS[item.status] ?? '已入库';
  }
  const why = (item.reasonCode && ITEM_REASONS[item.reasonCode]) ?? `未入库${item.reasonCode ? `（${item.reasonCode}）` : ''}`;
  return item.retryable ? `${why}，可重试` : why;
}

// The seconds left of the five minutes (0 once they have passed), and as m:ss.
export function secondsLeft(expiresAt: string, nowMs: number): number {
  const at = Date.parse(expiresAt);
  return Number.isNaN(at) ? 0 : Math.max(0, Math.floor((at - nowMs) / 1000));
}
export function clockText(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
