import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';


const env = useFenra();

const counts = (page) => page.evaluate(() =>
  ['bank-count', 'bank-unmatched', 'bank-matched', 'bank-ambiguous', 'bank-no-cand']
    .map((id) => document.getElementById(id).textContent.trim()));

async function waitForCounts(page, expected) {
  await page.waitForFunction((want) =>
    ['bank-count', 'bank-unmatched', 'bank-matched', 'bank-ambiguous', 'bank-no-cand']
      .map((id) => document.getElementById(id).textContent.trim()).join(',') === want.join(','), expected);
}

// The invoices come as the register holds them; the movements come the way a user brings them, as
// a statement uploaded on the import page.
function arrangeInvoices() {
  const invoice = (id, company, total, date) =>
    `INSERT INTO invoices (id, pdf_number, company_name, total_amount, invoice_date, extraction_source, validated,
       reconciliation_status, created_at, updated_at)
     VALUES (${id}, ${id}, '${company}', ${total}, '${date}', 'excel', 0, 'unmatched', '2024-04-01 00:00:00',
       '2024-04-01 00:00:00');`;
  env.fenra.sql([
    invoice(1, 'Acme Iberia S.A.', 15000, '2024-04-01'),
    invoice(2, 'Talleres Mora', 23000, '2024-04-01'),
    invoice(3, 'Suministros Zeta', 23000, '2024-04-01'),
    invoice(4, 'Papelería Central', 7550, '2024-04-02'),
    invoice(5, 'Obras y Reformas Sur', 7550, '2024-04-02'),
  ].join('\n'));
}

const statement = [
  'Fecha;Concepto;Movimiento;Importe',
  '03/04/2024;PAGO ACME;Transferencia;-150,00',
  '05/04/2024;SUMINISTROS ZETA;Transferencia;-230,00',
  '06/04/2024;RECIBO DESCONOCIDO;Recibo;-75,50',
  '07/04/2024;ABONO CLIENTE;Transferencia;500,00',
].join('\n') + '\n';

async function uploadStatement(page) {
  await page.setInputFiles('#file-input', { name: 'april.csv', mimeType: 'text/csv', buffer: Buffer.from(statement) });
  await page.waitForFunction(() => document.querySelector('#upload-list > li[data-phase="done"]'), null,
    { timeout: 30000 });
  assert.equal(await page.locator('#upload-list > li .item-message').innerText(),
    '4 movements imported, 0 duplicates skipped.');
  await waitForCounts(page, ['4', '4', '0', '0', '0']);
}

test('a run links the clear payment, one ambiguous movement is confirmed, another dismissed', async () => {
  arrangeInvoices();
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(env.fenra.url + '/import/');
  assert.deepEqual(await counts(page), ['0', '0', '0', '0', '0']);
  await uploadStatement(page);
  await page.waitForSelector('#ambiguous-list[aria-busy=false]');
  assert.equal(await page.locator('#ambiguous-list').innerText(), 'Nothing to review.');

  // The run answers on the page itself, with the notice it would have left for the next page.
  await page.click('#run-matching');
  await page.waitForSelector('#run-result:not([hidden])');
  assert.equal(await page.locator('#recon-answer').innerText(),
    'Matching complete: 1 auto-matched, 2 need review, 0 no candidates.');
  assert.equal(await page.locator('#recon-answer').getAttribute('class'), 'recon-answer recon-ok');
  await waitForCounts(page, ['4', '1', '1', '2', '0']);

  // Each waiting movement with its candidates and why they are candidates.
  await page.waitForSelector('#ambiguous-list[aria-busy=false]');
  const items = page.locator('.recon-item');
  assert.equal(await items.count(), 2);
  const first = items.nth(0);
  assert.match(await first.locator('.recon-item-head').innerText(), /230\.00 €[\s\S]*2024-04-05[\s\S]*SUMINISTROS ZETA/);
  const rows = first.locator('tbody tr');
  assert.equal(await rows.count(), 2);
  const cells = await rows.nth(1).locator('td').allInnerTexts();
  assert.deepEqual(cells.slice(0, 8),
    ['#3', 'Suministros Zeta', '2024-04-01', '230.00 €', 'paid 4 days after the invoice', '0.933', '1.000', '0.933']);
  await page.screenshot({ path: screenshotPath('reconciliation-review'), fullPage: true });

  // Confirm: the answer in words, the counts move, the page stays (no reload).
  await page.evaluate(() => { window.stillSamePage = true; });
  await first.locator('tr[data-invoice-id="3"] button[data-action=confirm]').click();
  await page.waitForFunction(() => !document.getElementById('recon-answer').textContent.startsWith('Matching complete'));
  assert.equal(await page.locator('#recon-answer').innerText(), 'Matched bank txn → Invoice #3.');
  await waitForCounts(page, ['4', '1', '2', '1', '0']);
  await page.waitForFunction(() => document.querySelectorAll('.recon-item').length === 1);

  // Dismiss the other one.
  const remaining = page.locator('.recon-item');
  assert.equal(await remaining.getAttribute('data-txn-id'), '3');
  await remaining.locator('button[data-action=dismiss]').click();
  await page.waitForFunction(() => document.getElementById('recon-answer').textContent === 'Transaction dismissed.');
  await waitForCounts(page, ['4', '1', '2', '0', '0']);
  await page.waitForFunction(() => document.getElementById('ambiguous-list').innerText === 'Nothing to review.');
  assert.equal(await page.evaluate(() => window.stillSamePage), true);
  await page.screenshot({ path: screenshotPath('reconciliation-done'), fullPage: true });

  // The dashboard shows the two paid invoices with their payment dates and the mark.
  await page.goto(env.fenra.url + '/');
  const paid = async (pdf) => {
    const row = page.locator('#register tbody tr').filter({ has: page.locator('td.mono', { hasText: new RegExp(`^${pdf}$`) }) });
    return row.locator('td.c-paid').innerText();
  };
  assert.equal(await paid(1), '2024-04-03 matched');
  assert.equal(await paid(3), '2024-04-05 matched');
  assert.equal(await paid(2), '');
  assert.equal(await page.locator('.badge-matched').count(), 2);
  await page.screenshot({ path: screenshotPath('reconciliation-dashboard'), fullPage: true });

  // What the editor shows for a matched invoice.
  const link = await (await page.request.get(env.fenra.url + '/import/match/invoice/3')).json();
  assert.equal(link.reconciliation_status, 'matched');
  assert.equal(link.payment.txn_id, 2);
  assert.equal(link.payment.match_status, 'manual');
  await page.goto(env.fenra.url + '/invoices/3');
  await page.locator('#payments-body .payment-item').waitFor();
  assert.equal((await page.locator('#payments-body').innerText()).replace(/\s+/g, ' ').trim(),
    'Paid validated by the payment match 2024-04-05 230.00 € SUMINISTROS ZETA linked by you · statement april.csv Undo');
  await page.close();
});

test('the review list says so when a stored setting cannot be used', async () => {
  env.fenra.sql(`UPDATE bank_transactions SET match_status = 'ambiguous' WHERE id = 3;
    INSERT INTO app_settings (key, value) VALUES ('match_date_window', '30.0')
      ON CONFLICT(key) DO UPDATE SET value = excluded.value;`);
  const page = await env.browser.newPage();
  await page.goto(env.fenra.url + '/import/');
  await page.waitForSelector('#ambiguous-list[aria-busy=false]');
  assert.equal(await page.locator('#ambiguous-list').innerText(),
    'The ambiguous movements cannot be listed: match_date_window must be a whole number of days (stored: 30.0). ' +
    'Correct it on the Settings page.');
  await page.close();
});
