// The case list's own logic: the cases as `independent_pi_list_linkable_cases`
// answers them, and the search over name, number and party.
import { caseNumberKey } from '../../lib/format';

export interface CaseCard {
  caseId: string;
  title: string;
  caseNumber: string | null;
  court: string | null;
  status: string | null;
  partySummary: string | null;
  ended: boolean;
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
