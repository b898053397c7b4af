// How pages show money and dates, the same everywhere (the server's pages use the same forms).
// JSON keeps plain "1234.50" and ISO dates; these are for people only.

const grouped = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// "1234.5" or 1234.5 → "1,234.50 €"; null, undefined and '' → ''.
export function formatMoney(value, { currency = true } = {}) {
  if (value === null || value === undefined || value === '') return '';
  const text = String(value).trim();
  // Plain decimal text is grouped digit by digit, so no amount passes through a binary double.
  const m = /^(-?)(\d+)(?:\.(\d*))?$/.exec(text);
  let out;
  if (m) {
    const whole = m[2].replace(/^0+(?=\d)/, '').replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    const fraction = ((m[3] || '') + '00').slice(0, 2);
    out = `${m[1]}${whole}.${fraction}`;
  } else if (Number.isFinite(Number(text))) {
    out = grouped.format(Number(text));
  } else {
    return text;
  }
  return currency ? `${out} €` : out;
}

// "2024-03-15" stays as it is: one unambiguous form on every page.
export function formatDate(iso) {
  return iso ? String(iso).slice(0, 10) : '';
}
