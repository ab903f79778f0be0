// How values from the back end are shown: times in the computer's local
// time, amounts from minor units (fen), case numbers in their usual form.

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

// An RFC 3339 time as a Date, or null when the text is not one (a time
// without its zone is refused: its instant is unknown).
export function parseRfc3339(text: string | null | undefined): Date | null {
  if (typeof text !== 'string') return null;
  const m = RFC3339.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m.map(Number) as number[];
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return null;
  const date = new Date(text.trim().replace(' ', 'T'));
  if (Number.isNaN(date.getTime())) return null;
  // Date rolls 02-30 over into March; such a text is no real date.
  const zone = m[8];
  const offset = zone === 'Z' || zone === 'z' ? 0 : (zone[0] === '-' ? -1 : 1) * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6)));
  const wall = new Date(date.getTime() + offset * 60000);
  if (wall.getUTCFullYear() !== y || wall.getUTCMonth() + 1 !== mo || wall.getUTCDate() !== d) return null;
  return date;
}

// "2026-03-05 14:07" in local time; `seconds` adds ":SS". A date without a
// time ("2026-03-05") is shown as it stands; anything else unparseable is
// shown unchanged rather than hidden, and nothing at all as "—".
export function formatDateTime(text: string | null | undefined, options: { seconds?: boolean } = {}): string {
  if (text === null || text === undefined || text === '') return '—';
  if (DATE_ONLY.test(text)) return text;
  const date = parseRfc3339(text);
  if (!date) return text;
  const base = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
  return options.seconds ? `${base}:${pad(date.getSeconds())}` : base;
}

// The local calendar day of a time, "2026-03-05".
export function formatDate(text: string | null | undefined): string {
  if (text === null || text === undefined || text === '') return '—';
  if (DATE_ONLY.test(text)) return text;
  const date = parseRfc3339(text);
  if (!date) return text;
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function groupThousands(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// An amount in minor units (1 yuan = 100 fen) as "¥1,234.56". Integers
// only: a fractional or non-finite value is no amount and shows as "—".
// Big integers (bigint or a digit string) keep every digit.
export function formatAmount(minor: number | bigint | string | null | undefined, options: { currency?: string } = {}): string {
  if (minor === null || minor === undefined || minor === '') return '—';
  let digits: string;
  if (typeof minor === 'bigint') digits = minor.toString();
  else if (typeof minor === 'number') {
    if (!Number.isSafeInteger(minor)) return '—';
    digits = String(minor);
  } else {
    if (!/^-?\d+$/.test(minor.trim())) return '—';
    digits = minor.trim();
  }
  const negative = digits.startsWith('-');
  if (negative) digits = digits.slice(1);
  digits = digits.replace(/^0+(?=\d)/, '').padStart(3, '0');
  const whole = groupThousands(digits.slice(0, -2));
  const fraction = digits.slice(-2);
  const symbol = options.currency === undefined || options.currency === 'CNY' ? '¥' : `${options.currency} `;
  const zero = /^0+$/.test(digits);
  return `${negative && !zero ? '-' : ''}${symbol}${whole}.${fraction}`;
}

// A case number in the courts' form: full-width brackets around the year
// ("(2024)京0105民初123号" → "（2024）京0105民初123号"), no inner spaces. Hexagonal
// or square brackets that some documents use are read the same way.
export function formatCaseNumber(text: string | null | undefined): string {
  if (typeof text !== 'string') return '—';
  let s = text.normalize('NFKC').replace(/\s+/g, '');
  if (s === '') return '—';
  s = s.replace(/^[([〔［【](\d{4})[)\]〕］】]/, '（$1）');
  return s;
}

// The digits-and-letters core of a case number, for matching a search
// against numbers written with any brackets or spacing.
export function caseNumberKey(text: string | null | undefined): string {
  if (typeof text !== 'string') return '';
  return text.normalize('NFKC').replace(/[\s()（）[\]〔〕［］【】]/g, '').toLowerCase();
}
