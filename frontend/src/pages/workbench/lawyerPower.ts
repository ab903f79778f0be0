// The opposing lawyer's card as the scouting call left it: each lawyer's six
// axes drawn as a hexagon, the tier and the title, and why the lawyer's own
// side is missing when it is.
export interface PowerAxis {
  key: string;
  label: string;
  score: number;
  basis: string;
}

export interface LawyerPower {
  name: string;
  firm: string;
  litigationCases: number;
  estimated: boolean;
  sample: number;
  years: [number, number] | null;
  axes: PowerAxis[];
  overall: number;
  tier: string;
  title: string;
  notes: string[];
}

export interface LawyerPowerCard {
  opponent: LawyerPower;
  self: LawyerPower | null;
  selfMissingReason: string;
  cause: string;
  court: string;
  creditsUsed: number;
}

// The card receipt as the back end answers it.
export interface CardReceipt {
  toolCallId: string;
  cardKind: string;
  payload: unknown;
  createdAt: string;
}

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function lawyerOf(v: unknown): LawyerPower | null {
  const o = obj(v);
  if (!o || typeof o.name !== 'string') return null;
  const axes = (Array.isArray(o.axes) ? o.axes : []).flatMap((a) => {
    const x = obj(a);
    return x && typeof x.key === 'string' ? [{ key: x.key, label: text(x.label), score: Math.max(0, Math.min(100, num(x.score))), basis: text(x.basis) }] : [];
  });
  const years = Array.isArray(o.years) && o.years.length === 2 && o.years.every((y) => typeof y === 'number') ? (o.years as [number, number]) : null;
  return {
    name: o.name,
    firm: text(o.firm),
    litigationCases: num(o.litigation_cases),
    estimated: o.estimated === true,
    sample: num(o.sample),
    years,
    axes,
    overall: num(o.overall),
    tier: text(o.tier),
    title: text(o.title),
    notes: (Array.isArray(o.notes) ? o.notes : []).filter((n): n is string => typeof n === 'string'),
  };
}

// The card of a receipt, or null when the receipt holds no scored card.
export function lawyerPowerCard(receipt: CardReceipt | null): LawyerPowerCard | null {
  if (!receipt || receipt.cardKind !== 'lawyer_power') return null;
  const p = obj(receipt.payload);
  if (!p || p.kind !== 'lawyer_power') return null;
  const opponent = lawyerOf(p.opponent);
  if (!opponent) return null;
  const c = obj(p.case) ?? {};
  return {
    opponent,
    self: lawyerOf(p.self),
    selfMissingReason: text(p.self_missing_reason),
    cause: text(c.cause),
    court: text(c.court),
    creditsUsed: num(p.credits_used),
  };
}

// The corners of a hexagon whose i-th corner sits at score i out of 100 of
// the radius, the first straight up and the rest clockwise, as SVG points
// around (cx, cy).
export function hexagonPoints(scores: number[], radius: number, cx: number, cy: number): string {
  return scores
    .slice(0, 6)
    .map((s, i) => {
      const angle = -Math.PI / 2 + (i * Math.PI) / 3;
      const r = (Math.max(0, Math.min(100, s)) / 100) * radius;
      return `${(cx + r * Math.cos(angle)).toFixed(1)},${(cy + r * Math.sin(angle)).toFixed(1)}`;
    })
    .join(' ');
}

// The case count as the card says it.
export function casesText(p: LawyerPower): string {
  const years = p.years ? `，${p.years[0]}–${p.years[1]} 年` : '';
  return `诉讼案件约 ${p.litigationCases} 件${p.estimated ? '（估计）' : ''}${years}`;
}
