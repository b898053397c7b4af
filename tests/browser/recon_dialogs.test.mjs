// The reconciliation dialogs' arithmetic: exact cents, and which answer the link dialog offers
// first when a payment falls short (the module needs no page for these, so node runs it directly).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { toCents, centsText, settleQuestion } from '../../app/static/js/recon_dialogs.js';

test('amounts become exact cents and back, sums beyond a double included', () => {
  const cases = [
    ['1234.50', 123450n, '1234.50'], ['-12.3', -1230n, '-12.30'], ['7', 700n, '7.00'], ['.05', 5n, '0.05'],
    ['0.00', 0n, '0.00'], ['92233720368547758.07', 9223372036854775807n, '92233720368547758.07'],
  ];
  for (const [text, cents, back] of cases) {
    assert.equal(toCents(text), cents, text);
    assert.equal(centsText(cents), back, text);
  }
  for (const nothing of [null, undefined, '', '.', 'n/a', '1,5']) assert.equal(toCents(nothing), null, String(nothing));
});

test('a shortfall of up to 5 % of what is due settles by default, a larger one is a part payment', () => {
  const cases = [
    // paid, due → offered first (null: nothing to ask)
    [120750n, 121000n, { short: 250n, settles: true }], // a bank fee
    [102850n, 121000n, { short: 18150n, settles: false }], // 15 %: a payment on account
    [9500n, 10000n, { short: 500n, settles: true }], // exactly 5 %
    [9499n, 10000n, { short: 501n, settles: false }],
    [10000n, 10000n, null], [10001n, 10000n, null], // covered, or more than covered
    [null, 10000n, null], [10000n, null, null], // a side unknown
  ];
  for (const [paid, due, expected] of cases) assert.deepEqual(settleQuestion(paid, due), expected, `${paid} of ${due}`);
});
