// The browser's money and date forms, the same as the server's (the module needs no page, so
// node runs it directly).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatMoney, formatDate, formatSource } from '../../app/static/js/format.js';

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
