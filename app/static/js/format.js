// How pages show money and dates, the same everywhere (the server's pages use the same forms).
// JSON keeps plain "1234.50" and ISO dates; these are for people only.

const grouped = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

function groupThousands(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// Rounds plain decimal text to cents half away from zero, as the server stores amounts, working
// on the digits so that no amount passes through a binary double. Nothing for other text.
function decimalToCents(text) {
  const m = /^([+-]?)(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) return null;
  const fraction = (m[3] ?? '').padEnd(3, '0');
  let whole = (m[2] || '0') + fraction.slice(0, 2);
  if (fraction[2] >= '5') {
    // Adds one cent to the digit string, carrying as far as needed.
    const digits = whole.split('');
    let i = digits.length - 1;
    while (i >= 0 && digits[i] === '9') digits[i--] = '0';
    if (i < 0) digits.unshift('1');
    else digits[i] = String(Number(digits[i]) + 1);
    whole = digits.join('');
  }
  whole = whole.replace(/^0+(?=\d{3})/, '');
  const negative = m[1] === '-' && /[1-9]/.test(whole);
  return { negative, units: whole.slice(0, -2), cents: whole.slice(-2) };
}

// "1234.5" or 1234.5 → "1,234.50 €"; { currency: false } leaves the sign off. null, undefined
// and '' give ''; text that is no number comes back as it is, so nothing is hidden.
export function formatMoney(value, { currency = true } = {}) {
  if (value === null || value === undefined || value === '') return '';
  const text = String(value).trim();
  const parts = decimalToCents(text);
  let out;
  if (parts) {
    out = `${parts.negative ? '-' : ''}${groupThousands(parts.units)}.${parts.cents}`;
  } else if (text !== '' && Number.isFinite(Number(text))) {
    // Exponent forms ("1e+21"), which no amount of the register takes.
    out = grouped.format(Number(text));
  } else {
    return text;
  }
  return currency ? `${out} €` : out;
}

const pad = (n, width) => String(n).padStart(width, '0');

// One form on every page: "2024-03-15". Takes ISO text (a time of day after the date is dropped)
// or a Date (its local calendar day); null, undefined and '' give ''; other text comes back as
// it is.
export function formatDate(value) {
  if (value === null || value === undefined || value === '') return '';
  if (value instanceof Date) {
    if (Number.isNaN(value.getTime())) return '';
    return `${pad(value.getFullYear(), 4)}-${pad(value.getMonth() + 1, 2)}-${pad(value.getDate(), 2)}`;
  }
  const text = String(value).trim();
  const m = /^(\d{4}-\d{2}-\d{2})(?:$|[T ])/.exec(text);
  return m ? m[1] : text;
}

// How an invoice's extraction source is named on the pages (the same words as the server's).
const sourceNames = { excel: 'Excel', heuristic: 'PDF (read)', exact: 'PDF (exact)', manual: 'Manual' };
export function formatSource(source) {
  return sourceNames[source] ?? (source || '');
}
