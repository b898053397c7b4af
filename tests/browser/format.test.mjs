// The browser's money and date forms, the same as the server's (the module needs no page, so
// node runs it directly).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatMoney, formatDate, formatSource, formatCount, readDate, readsAsAmount, setFormats, currentFormats, datePattern,
} from '../../app/static/js/format.js';

test('formatMoney groups thousands, keeps two decimals and rounds half away from zero on the digits', () => {
  const cases = [
    ['1234.5', '1,234.50 €'], [1234.5, '1,234.50 €'], ['0', '0.00 €'], ['-7.05', '-7.05 €'],
    ['.5', '0.50 €'], ['12.', '12.00 €'], ['+3', '3.00 €'], ['0001046689.3', '1,046,689.30 €'],
    ['1.005', '1.01 €'], ['-1.005', '-1.01 €'], ['1.0049', '1.00 €'], ['999.995', '1,000.00 €'],
    ['-0.001', '0.00 €'], ['9999999999.99', '9,999,999,999.99 €'],
    // Sums beyond a double's exact integers keep every digit.
    ['92233720368547758.07', '92,233,720,368,547,758.07 €'],
    [' 38113.17 ', '38,113.17 €'], ['1e3', '1,000.00 €'],
    [null, ''], [undefined, ''], ['', ''], ['n/a', 'n/a'], ['.', '.'],
  ];
  for (const [value, expected] of cases) assert.equal(formatMoney(value), expected, String(value));
  assert.equal(formatMoney('1493.82', { currency: false }), '1,493.82');
  assert.equal(formatMoney(null, { currency: false }), '');
});

test('formatDate shows one ISO form', () => {
  const cases = [
    ['2024-03-15', '2024-03-15'], ['2024-03-15T23:59:00Z', '2024-03-15'], ['2024-03-15 08:00', '2024-03-15'],
    [new Date(2024, 2, 5, 23, 30), '2024-03-05'], [new Date(Number.NaN), ''],
    [null, ''], [undefined, ''], ['', ''], ['15/03/2024', '15/03/2024'],
  ];
  for (const [value, expected] of cases) assert.equal(formatDate(value), expected, String(value));
});

test('formatSource names the sources as the server pages do', () => {
  const cases = [['excel', 'Excel'], ['heuristic', 'PDF (read)'], ['exact', 'PDF (exact)'], ['manual', 'Manual'],
    ['Excel', 'Excel'], [null, ''], [undefined, '']];
  for (const [value, expected] of cases) assert.equal(formatSource(value), expected, String(value));
});

test('each number format shows money and counts as the server does, and what it shows reads back', () => {
  const nb = '\u00a0';
  const cases = [
    // value, English, Spanish, ISO (groups set apart by a no-break space)
    ['1210', '1,210.00', '1.210,00', `1${nb}210.00`],
    ['-1046689.3', '-1,046,689.30', '-1.046.689,30', `-1${nb}046${nb}689.30`],
    ['0.05', '0.05', '0,05', '0.05'],
    ['999.995', '1,000.00', '1.000,00', `1${nb}000.00`],
    ['92233720368547758.07', '92,233,720,368,547,758.07', '92.233.720.368.547.758,07',
      `92${nb}233${nb}720${nb}368${nb}547${nb}758.07`],
  ];
  for (const [value, english, spanish, iso] of cases) {
    for (const [number, text] of [['en', english], ['es', spanish], ['iso', iso]]) {
      assert.equal(formatMoney(value, { number, currency: false }), text, `${value} ${number}`);
      assert.equal(formatMoney(value, { number }), `${text} €`, `${value} ${number}`);
      // The editor refuses what the server cannot read: a shown amount must never be refused.
      assert.equal(readsAsAmount(text), true, text);
      assert.equal(readsAsAmount(`${text} €`), true, text);
    }
  }
  assert.equal(formatCount(1234567, { number: 'en' }), '1,234,567');
  assert.equal(formatCount(1234567, { number: 'es' }), '1.234.567');
  assert.equal(formatCount(-1234, { number: 'iso' }), `-1${nb}234`);
  assert.equal(formatCount(999, { number: 'es' }), '999');
});

test('each date format shows days as the server does, and a typed day is read in its order', () => {
  for (const [date, shown, pattern] of [['iso', '2024-03-05', 'yyyy-mm-dd'], ['dmy', '05/03/2024', 'dd/mm/yyyy'],
    ['mdy', '03/05/2024', 'mm/dd/yyyy']]) {
    assert.equal(formatDate('2024-03-05', { date }), shown);
    assert.equal(formatDate(new Date(2024, 2, 5, 23, 30), { date }), shown);
    assert.equal(readDate(shown, { date }), '2024-03-05', `${date} reads back`);
    assert.equal(datePattern(date), pattern);
  }
  const cases = [
    // typed, ISO and day first, month first
    ['03/04/2024', '2024-04-03', '2024-03-04'],
    ['03-04-2024', '2024-04-03', '2024-03-04'],
    ['1/3/24', '2024-03-01', '2024-01-03'],
    ['04/13/2024', '2024-04-13', '2024-04-13'],
    ['13/04/2024', '2024-04-13', '2024-04-13'],
    ['12-31-2024', null, '2024-12-31'],
    ['2024-03-15', '2024-03-15', '2024-03-15'],
    ['31/04/2024', null, null], ['15.03.2024', null, null], ['20240315', null, null],
  ];
  for (const [typed, dayFirst, monthFirst] of cases) {
    assert.equal(readDate(typed, { date: 'iso' }), dayFirst, `${typed} iso`);
    assert.equal(readDate(typed, { date: 'dmy' }), dayFirst, `${typed} dmy`);
    assert.equal(readDate(typed, { date: 'mdy' }), monthFirst, `${typed} mdy`);
  }
});

test('the formats in force start as the pages were and change for every helper at once', () => {
  assert.deepEqual(currentFormats(), { number: 'en', date: 'iso' });
  try {
    setFormats({ number: 'es', date: 'dmy' });
    assert.equal(formatMoney('1210'), '1.210,00 €');
    assert.equal(formatDate('2024-03-15'), '15/03/2024');
    assert.equal(readDate('03/04/2024'), '2024-04-03');
    assert.equal(datePattern(), 'dd/mm/yyyy');
    setFormats({ number: 'de', date: 'ymd' }); // unknown: the formats in force stay
    assert.deepEqual(currentFormats(), { number: 'es', date: 'dmy' });
    setFormats({ date: 'mdy' });
    assert.equal(readDate('03/04/2024'), '2024-03-04');
    assert.equal(formatMoney('1210'), '1.210,00 €');
  } finally {
    setFormats({ number: 'en', date: 'iso' });
  }
});
