// How pages show and read money and dates, the same everywhere and in the same forms as the
// server's pages: the user's own formats, which the page carries on <html> (data-number-format
// "en" 1,234.50, "es" 1.234,50, "iso" 1 234.50; data-date-format "iso" 2024-03-15, "dmy"
// 15/03/2024, "mdy" 03/15/2024). JSON keeps plain "1234.50" and ISO dates; these are for people
// only. Outside a page (node runs this module in the tests) the defaults hold.

const numberForms = {
  en: { group: ',', mark: '.' },
  es: { group: '.', mark: ',' },
  // Groups set apart by a no-break space: the amount readers drop it, so the shown form types back.
  iso: { group: '\u00a0', mark: '.' },
};
const datePatterns = { iso: 'yyyy-mm-dd', dmy: 'dd/mm/yyyy', mdy: 'mm/dd/yyyy' };

const pageRoot = globalThis.document?.documentElement;
let formats = { number: 'en', date: 'iso' };
setFormats({ number: pageRoot?.dataset.numberFormat, date: pageRoot?.dataset.dateFormat });

// The formats in force: { number, date }.
export function currentFormats() {
  return { ...formats };
}

// Puts other formats in force for this page (a value that is no known format is passed over).
export function setFormats({ number, date } = {}) {
  formats = {
    number: Object.hasOwn(numberForms, number ?? '') ? number : formats.number,
    date: Object.hasOwn(datePatterns, date ?? '') ? date : formats.date,
  };
}

// What a date field asks for: "dd/mm/yyyy" and the like.
export function datePattern(date = formats.date) {
  return datePatterns[date] ?? datePatterns.iso;
}

function groupThousands(digits, group) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, group);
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

// "1234.5" or 1234.5 → "1,234.50 €" (or "1.234,50 €", "1 234.50 €"); { currency: false } leaves
// the sign off, { number } names a format. null, undefined and '' give ''; text that is no number
// comes back as it is, so nothing is hidden.
export function formatMoney(value, { currency = true, number = formats.number } = {}) {
  if (value === null || value === undefined || value === '') return '';
  const text = String(value).trim();
  const { group, mark } = numberForms[number] ?? numberForms.en;
  let parts = decimalToCents(text);
  if (!parts && text !== '' && Number.isFinite(Number(text))) {
    // Exponent forms ("1e+21"), which no amount of the register takes: their plain digits.
    parts = decimalToCents(Number(text).toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 20 }));
  }
  if (!parts) return text;
  const out = `${parts.negative ? '-' : ''}${groupThousands(parts.units, group)}${mark}${parts.cents}`;
  return currency ? `${out} €` : out;
}

// A number of things: 12345 → "12,345" (or "12.345", "12 345").
export function formatCount(value, { number = formats.number } = {}) {
  const n = Math.trunc(Number(value));
  if (!Number.isFinite(n)) return String(value ?? '');
  const { group } = numberForms[number] ?? numberForms.en;
  return `${n < 0 ? '-' : ''}${groupThousands(String(Math.abs(n)), group)}`;
}

const pad = (n, width) => String(n).padStart(width, '0');

// "2024-03-15" (or "15/03/2024", "03/15/2024"). Takes ISO text (a time of day after the date is
// dropped) or a Date (its local calendar day); { date } names a format. null, undefined and ''
// give ''; other text comes back as it is.
export function formatDate(value, { date = formats.date } = {}) {
  if (value === null || value === undefined || value === '') return '';
  let y, m, d;
  if (value instanceof Date) {
    if (Number.isNaN(value.getTime())) return '';
    [y, m, d] = [pad(value.getFullYear(), 4), pad(value.getMonth() + 1, 2), pad(value.getDate(), 2)];
  } else {
    const text = String(value).trim();
    const match = /^(\d{4})-(\d{2})-(\d{2})(?:$|[T ])/.exec(text);
    if (!match) return text;
    [, y, m, d] = match;
  }
  if (date === 'dmy') return `${d}/${m}/${y}`;
  if (date === 'mdy') return `${m}/${d}/${y}`;
  return `${y}-${m}-${d}`;
}

// The forms in which people write dates, in the order the server tries them. Where day and month
// could be swapped the day comes first, unless the user writes the month first. Y is a four-digit
// year, y a two-digit one.
const dayFirstForms = [['/', 'dmY'], ['/', 'mdY'], ['-', 'Ymd'], ['-', 'dmY'], ['/', 'dmy'], ['/', 'mdy'], ['-', 'dmy']];
const monthFirstForms = [['/', 'mdY'], ['/', 'dmY'], ['-', 'Ymd'], ['-', 'mdY'], ['-', 'dmY'], ['/', 'mdy'], ['/', 'dmy'],
  ['-', 'mdy'], ['-', 'dmy']];
const digitCounts = { d: [1, 2], m: [1, 2], Y: [4, 4], y: [2, 2] };

// The ISO day that `text` names in the first form that reads all of it as a real calendar day, or
// null; { date } names a format. The server's own rules: a text the page takes for a date is one
// the server would store too.
export function readDate(text, { date = formats.date } = {}) {
  for (const [separator, order] of date === 'mdy' ? monthFirstForms : dayFirstForms) {
    const parts = text.split(separator);
    if (parts.length !== 3) continue;
    const value = {};
    const fits = parts.every((part, i) => {
      const [least, most] = digitCounts[order[i]];
      if (part.length < least || part.length > most || !/^[0-9]+$/.test(part)) return false;
      value[order[i]] = Number(part);
      return true;
    });
    if (!fits) continue;
    const year = value.Y ?? (value.y >= 69 ? 1900 + value.y : 2000 + value.y);
    const { m: month, d: day } = value;
    const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
    const monthDays = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
    if (year < 1 || !monthDays || day < 1 || day > monthDays) continue;
    return `${String(year).padStart(4, '0')}-${String(month).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
  }
  return null;
}

// Whether the server's amount reader takes `text` as a number: true, false, or null for a text
// it treats as no amount at all (empty, "-", "nan", only currency marks), which clears the field.
// The separators are judged as the server judges them, so the page refuses exactly what the
// server could not read: "1.234,56" and "1,234.56" alike, whatever the user's format.
export function readsAsAmount(text) {
  let t = text.trim();
  if (t === '' || t === '-' || t.toLowerCase() === 'nan') return null;
  t = t.replaceAll('€', '').replaceAll('$', '').replaceAll('EUR', '').trim().replaceAll('\u00a0', '');
  if (t === '') return null;
  const comma = t.lastIndexOf(',');
  const dot = t.lastIndexOf('.');
  const count = (c) => t.split(c).length - 1;
  if (comma >= 0 && dot >= 0) {
    t = comma > dot ? t.replaceAll('.', '').replaceAll(',', '.') : t.replaceAll(',', '');
  } else if (comma >= 0) {
    t = count(',') === 1 && t.length - comma - 1 <= 2 ? t.replace(',', '.') : t.replaceAll(',', '');
  } else if (dot >= 0) {
    const after = t.length - dot - 1;
    if (count('.') === 1 && after === 3) t = t.replace('.', '');
    else if (count('.') > 1 || after > 3) t = t.replaceAll('.', '');
  }
  t = t.replaceAll(' ', '');
  return /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/.test(t);
}

// How an invoice's extraction source is named on the pages (the same words as the server's).
const sourceNames = { excel: 'Excel', heuristic: 'PDF (read)', exact: 'PDF (exact)', manual: 'Manual' };
export function formatSource(source) {
  return sourceNames[source] ?? (source || '');
}
