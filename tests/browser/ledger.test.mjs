import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';

// Sixty movements of one statement: fifty-five waiting payments and one of each other state, the
// linked one paying two invoices at once.
function seed(fenra) {
  const rows = [];
  const movement = (id, date, cents, reason, status, movementType = 'Recibo') =>
    `INSERT INTO bank_transactions (id, value_date, reason, movement_type, amount, original_amount, currency,
       import_batch, source_row, match_status, matched_invoice_id, match_confidence, created_at)
     VALUES (${id}, '${date}', '${reason}', '${movementType}', ${Math.abs(cents)}, ${cents}, 'EUR', 'mayo.csv', ${id + 1},
       '${status}', ${status === 'manual' ? 1 : 'NULL'}, ${status === 'manual' ? 1.0 : 'NULL'}, '2024-06-01 10:00:00');`;
  for (let i = 1; i <= 55; i += 1) {
    const day = String(((i - 1) % 28) + 1).padStart(2, '0');
    const month = i <= 28 ? '03' : '04';
    rows.push(movement(i, `2024-${month}-${day}`, -(1000 + i * 100), `RECIBO ${String(i).padStart(2, '0')}`, 'unmatched'));
  }
  rows.push(movement(56, '2024-05-02', -15000, 'PAGO AGRUPADO ACME MORA', 'manual', 'Transferencia'));
  rows.push(movement(57, '2024-05-03', -1200, 'COMISION DESCARTADA', 'dismissed', 'Comisión'));
  rows.push(movement(58, '2024-05-04', 50000, 'ABONO CLIENTE', 'unmatched', 'Transferencia'));
  rows.push(movement(59, '2024-05-05', -7550, 'PAGO DUDOSO', 'ambiguous', 'Transferencia'));
  rows.push(movement(60, '2024-05-06', -3300, 'RECIBO SIN FACTURA', 'no_candidate'));
  const invoice = (id, company, cents) =>
    `INSERT INTO invoices (id, pdf_number, company_name, total_amount, invoice_date, payment_date, extraction_source,
       validated, reconciliation_status, created_at, updated_at)
     VALUES (${id}, ${100 + id}, '${company}', ${cents}, '2024-04-20', '2024-05-02', 'excel', 1, 'matched',
       '2024-04-20 00:00:00', '2024-04-20 00:00:00');
     INSERT INTO invoice_states_before_payment (invoice_id, reconciliation_status, payment_date, validated)
     VALUES (${id}, 'unmatched', NULL, 0);
     INSERT INTO payment_allocations (txn_id, invoice_id, amount, basis, created_at)
     VALUES (56, ${id}, ${cents}, 'total', '2024-06-01 10:00:00');`;
  rows.push(invoice(1, 'Acme Iberia S.A.', 10000));
  rows.push(invoice(2, 'Talleres Mora', 5000));
  fenra.sql(rows.join('\n'));
}

const env = useFenra(seed);

const rowIds = (page) => page.locator('#ledger tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.txnId));
const rowOf = (page, id) => page.locator(`#ledger tbody tr[data-txn-id="${id}"]`);

test('the ledger opens from the top bar, and filters, sorts and pages', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 1000 } });
  await page.goto(`${env.fenra.url}/`);
  await page.getByRole('link', { name: 'Movements', exact: true }).click();
  await page.waitForURL(`${env.fenra.url}/bank/`);
  assert.equal(await page.locator('.mainnav a[aria-current=page]').innerText(), 'Movements');
  assert.equal(await page.locator('#ledger-count').innerText(), '60');
  await page.screenshot({ path: screenshotPath('ledger-after-undo') });
  assert.equal(await page.locator('#ledger-out').innerText(), '-2,360.50 €');
  assert.equal(await page.locator('#ledger-in').innerText(), '500.00 €');

  // Newest first; each state in words; the linked movement names both invoices.
  const ids = await rowIds(page);
  assert.equal(ids.length, 50);
  assert.deepEqual(ids.slice(0, 5), ['60', '59', '58', '57', '56']);
  const statuses = await page.locator('#ledger tbody tr .status').allInnerTexts();
  assert.deepEqual(statuses.slice(0, 6),
    ['No candidate', 'To review', 'Incoming', 'Dismissed', 'Linked by you', 'Waiting']);
  assert.deepEqual(await rowOf(page, 56).locator('.ledger-links li').allInnerTexts(),
    ['#101 Acme Iberia S.A.', '#102 Talleres Mora']);
  assert.equal(await rowOf(page, 56).locator('.ledger-links a').first().getAttribute('href'), '/invoices/1');
  assert.equal(await rowOf(page, 59).getByRole('link', { name: /Link .* by hand/ }).getAttribute('href'),
    '/import/?link=59#reconciliation');
  await page.screenshot({ path: screenshotPath('ledger-1440'), fullPage: true });

  // Paging: the second page holds the ten oldest, and the focus comes back to the paging link.
  await page.locator('.pagination a[rel=next]').click();
  await page.waitForURL(/page=2/);
  assert.equal((await rowIds(page)).length, 10);
  // The last page has no "Next": the focus goes to the results instead of the top of the page.
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'results');

  // Sorting by amount from its heading: ascending first, then the same heading flips it.
  await page.locator('th.c-amount a').click();
  await page.waitForURL(/sort=amount&dir=asc/);
  assert.equal(await page.locator('th.c-amount').getAttribute('aria-sort'), 'ascending');
  assert.equal((await rowIds(page))[0], '56');
  assert.equal(await rowOf(page, 56).locator('.c-amount').innerText(), '-150.00 €');
  await page.locator('th.c-amount a').click();
  await page.waitForURL(/dir=desc/);
  assert.equal((await rowIds(page))[0], '58');

  // Filters: a text, a status and an amount typed the Spanish way, applied with Enter.
  await page.goto(`${env.fenra.url}/bank/`);
  await page.getByLabel('Search').fill('recibo');
  await page.getByLabel('Status').selectOption('waiting');
  await page.getByLabel('Amount from').fill('50,00');
  await page.getByLabel('Amount to').press('Enter');
  await page.waitForURL(/status=waiting/);
  assert.deepEqual(await rowIds(page), ['55', '54', '53', '52', '51', '50', '49', '48', '47', '46', '45', '44', '43',
    '42', '41', '40']);
  assert.equal(await page.locator('#ledger-count').innerText(), '16');
  assert.equal(await page.locator('#ledger-out').innerText(), '-920.00 €');
  assert.equal(new URL(page.url()).searchParams.get('amount_max'), null);  // empty fields stay out

  await page.getByLabel('Search').fill('nothing like this');
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.waitForURL(/q=nothing/);
  assert.equal(await page.locator('#ledger-empty').innerText(), 'No movement matches these filters. Clear the filters.');
  await page.close();
});

test('restoring a dismissed movement and undoing a link, each confirmed first', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 1000 } });
  await page.goto(`${env.fenra.url}/bank/`);

  // Restore, with the keyboard: the dialog asks first, Cancel changes nothing.
  const restore = rowOf(page, 57).getByRole('button', { name: /Restore/ });
  await restore.focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('#ledger-confirm[open]');
  assert.equal(await page.locator('#ledger-confirm-title').innerText(), 'Restore this movement?');
  assert.match(await page.locator('#ledger-confirm-text').innerText(), /-12\.00 € on 2024-05-03 goes back to waiting/);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('ledger-confirm').open);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'restore');
  assert.equal(await rowOf(page, 57).locator('.status').innerText(), 'Dismissed');

  await page.keyboard.press('Enter');
  await page.waitForSelector('#ledger-confirm[open]');
  await page.locator('#ledger-confirm-button').click();
  await page.waitForFunction(() => document.querySelector('tr[data-txn-id="57"] .status')?.textContent === 'Waiting');
  assert.equal(await page.locator('#ledger-answer').isVisible(), true);
  // The focus stays with the movement: its next action.
  assert.equal(await page.evaluate(() => document.activeElement?.closest('tr')?.dataset.txnId), '57');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'link');

  // Undo the link of the grouped payment: it waits again and pays nothing.
  await rowOf(page, 56).getByRole('button', { name: /Undo the link/ }).click();
  await page.waitForSelector('#ledger-confirm[open]');
  assert.equal(await page.locator('#ledger-confirm-title').innerText(), 'Undo this link?');
  await page.locator('#ledger-confirm-button').click();
  await page.waitForFunction(() => document.querySelector('tr[data-txn-id="56"] .status')?.textContent === 'Waiting');
  assert.equal(await rowOf(page, 56).locator('.ledger-links li').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('tr')?.dataset.txnId), '56');
  assert.equal(await page.locator('#ledger-count').innerText(), '60');
  await page.screenshot({ path: screenshotPath('ledger-after-undo') });

  // Nothing is dismissed any more.
  await page.goto(`${env.fenra.url}/bank/?status=dismissed`);
  assert.deepEqual(await rowIds(page), []);
  await page.close();
});

test('a phone shows one card per movement with its actions, without sideways scrolling', async () => {
  const page = await env.browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await page.goto(`${env.fenra.url}/bank/`);
  const card = rowOf(page, 59);
  assert.equal(await card.evaluate((r) => getComputedStyle(r).display), 'grid');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  const box = await card.getByRole('link', { name: /by hand/ }).boundingBox();
  assert.ok(box.height >= 44, `the action is ${box.height} px high`);
  // The sort headings stay, as buttons above the cards.
  assert.equal(await page.locator('th.c-date a').isVisible(), true);
  await page.screenshot({ path: screenshotPath('ledger-390'), fullPage: true });
  await page.close();
});

test('deleting an imported statement from its panel takes its movements off the table', async () => {
  env.fenra.sql(`INSERT INTO bank_transactions (id, value_date, reason, movement_type, amount, original_amount, currency,
      import_batch, source_row, match_status, created_at) VALUES
    (61, '2024-06-10', 'CARGO EQUIVOCADO', 'Recibo', 900, -900, 'EUR', 'junio.csv', 2, 'unmatched', '2024-06-11 09:00:00'),
    (62, '2024-06-11', 'OTRO CARGO', 'Recibo', 100, -100, 'EUR', 'junio.csv', 3, 'unmatched', '2024-06-11 09:00:00');`);
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 1000 } });
  await page.goto(`${env.fenra.url}/bank/?q=cargo`);
  assert.equal(await page.locator('#ledger-count').innerText(), '2');
  await page.getByRole('button', { name: 'Delete the movements of junio.csv' }).click();
  await page.waitForSelector('#statement-delete-dialog[open]');
  await page.locator('#statement-delete-confirm').click();
  await page.waitForFunction(() => document.getElementById('ledger-count').textContent === '0');
  assert.equal(await page.locator('#ledger-empty').innerText(), 'No movement matches these filters. Clear the filters.');
  assert.deepEqual(await page.locator('#statement-list tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.batch)),
    ['mayo.csv']);
  await page.close();
});
