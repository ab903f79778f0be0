// The case list's own logic: the cards of the case board, and the search
// over name, number and party.
import { caseNumberKey } from '../../lib/format';
import { awaitsReview, isEnded, procedureText, type BoardList } from '../home/home';

export interface CaseCard {
  caseId: string;
  title: string;
  caseNumber: string | null;
  court: string | null;
  status: string | null;
  partySummary: string | null;
  ended: boolean;
  // The case's procedure is unconfirmed and field review still has its number,
  // court or parties to confirm: its status leads there.
  awaitsReview: boolean;
}

// The board's cards as the list draws them; ended cases only when asked.
export function cardsOfBoard(board: BoardList | null | undefined, includeEnded: boolean): CaseCard[] {
  const cards = board && Array.isArray(board.cases) ? board.cases : [];
  return cards
    .filter((c) => includeEnded || !isEnded(c))
    .map((c) => ({
      caseId: c.caseId,
      title: c.title,
      caseNumber: c.caseNumber,
      court: c.courtLabel,
      status: procedureText(c) || null,
      partySummary: c.partySummary,
      ended: isEnded(c),
      awaitsReview: awaitsReview(c),
    }));
}

function fold(text: string): string {
  return text.normalize('NFKC').toLowerCase().replace(/\s+/g, '');
}

// Every word of the query (split on blanks) must occur in the title, the
// case number (bracket- and space-insensitive) or the parties.
export function filterCases(cases: CaseCard[], query: string): CaseCard[] {
  const words = query.split(/\s+/).filter(Boolean).map(fold);
  if (words.length === 0) return cases;
  return cases.filter((c) => {
    const hay = [fold(c.title), fold(c.partySummary ?? ''), fold(c.court ?? '')];
    const number = caseNumberKey(c.caseNumber);
    return words.every((w) => hay.some((h) => h.includes(w)) || (number !== '' && number.includes(caseNumberKey(w))));
  });
}

// Whether get_settings names a provider and a model for the agent.
export function hasActiveProvider(settings: { pi_provider_id?: unknown; pi_model_id?: unknown } | null | undefined): boolean {
  if (!settings) return false;
  const provider = typeof settings.pi_provider_id === 'string' ? settings.pi_provider_id.trim() : '';
  const model = typeof settings.pi_model_id === 'string' ? settings.pi_model_id.trim() : '';
  return provider !== '' && model !== '';
}
