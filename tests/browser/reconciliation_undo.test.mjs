import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';

// A bookkeeper's afternoon on the import page: a run, an automatic link undone, a payment short of
// a bank fee linked by hand, a payment of three invoices confirmed as a group, an invoice paid in
// two instalments linked part by part, a dismissed movement restored, and a statement imported by
// mistake deleted.
// The counts, the dashboard's paid marks and its totals are checked after every step.
const env = useFenra();

const COUNT_KEYS = ['bank_count', 'bank_unmatched', 'bank_matched', 'bank_ambiguous', 'bank_no_cand', 'bank_dismissed'];

// all, waiting, linked, to review, no candidate, dismissed
async function waitForCounts(page, expected) {
  try {
    await page.waitForFunction(({ keys, want }) =>
      keys.map((k) => document.querySelector(`[data-count="${k}"]`).textContent.trim()).join(',') === want.join(','),
    { keys: COUNT_KEYS, want: expected.map(String) }, { timeout: 10000 });
  } catch {
    const shown = await page.evaluate((keys) => keys.map((k) => document.querySelector(`[data-count="${k}"]`).textContent.trim()), COUNT_KEYS);
    assert.deepEqual(shown, expected.map(String), 'counts on the import page');
  }
}

// The invoices come as the register holds them (totals in cents).
function arrangeInvoices() {
  const invoice = (id, company, total, date) =>
    `INSERT INTO invoices (id, pdf_number, company_name, total_amount, invoice_date, extraction_source, validated,
       reconciliation_status, created_at, updated_at)
     VALUES (${id}, ${id}, '${company}', ${total}, '${date}', 'excel', 0, 'unmatched', '2024-04-01 00:00:00',
       '2024-04-01 00:00:00');`;
  env.fenra.sql([
    invoice(1, 'Acme Iberia S.A.', 15000, '2024-04-01'),
    invoice(2, 'Gestoría López', 121000, '2024-04-01'),
    invoice(3, 'Papelería Central', 30000, '2024-03-10'),
    invoice(4, 'Papelería Central', 41000, '2024-03-11'),
    invoice(5, 'Papelería Central', 25050, '2024-03-12'),
    invoice(6, 'Obras y Reformas Sur', 100000, '2024-04-02'),
    invoice(7, 'Talleres Mora', 7550, '2024-04-05'),
    invoice(8, 'Suministros Zeta', 7550, '2024-04-05'),
  ].join('\n'));
}

const csv = (lines) => Buffer.from(['Fecha;Concepto;Movimiento;Importe', ...lines, ''].join('\n'));

const april = csv([
  '03/04/2024;PAGO ACME;Transferencia;-150,00',
  '04/04/2024;GESTORIA LOPEZ;Recibo;-1.207,50',
  '05/04/2024;PAPELERIA CENTRAL 3 FRAS;Transferencia;-960,50',
  '06/04/2024;OBRAS Y REFORMAS SUR PLAZO 1;Transferencia;-500,00',
  '28/04/2024;OBRAS Y REFORMAS SUR PLAZO 2;Transferencia;-500,00',
  '07/04/2024;RECIBO DUDOSO;Recibo;-75,50',
  '08/04/2024;ABONO CLIENTE;Transferencia;500,00',
]);

async function upload(page, name, bytes, imported) {
  await page.setInputFiles('#file-input', { name, mimeType: 'text/csv', buffer: bytes });
  const line = page.locator('#upload-list > li', { hasText: name });
  await line.locator('.item-message').first().waitFor();
  await page.waitForFunction((n) => [...document.querySelectorAll('#upload-list > li')]
    .some((li) => li.textContent.includes(n) && li.dataset.phase === 'done'), name, { timeout: 30000 });
  assert.equal(await line.locator('.item-message').first().innerText(), `${imported} ${imported === 1 ? 'movement' : 'movements'} imported, 0 duplicates skipped.`);
}

// The dashboard in a tab of its own, so the import page keeps what its run showed.
async function dashboard(expected) {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${env.fenra.url}/?per_page=100`);
  const matched = await page.locator('#register tbody tr:has(.badge-matched) td.c-pdf').allInnerTexts();
  const shown = {
    matched: matched.map(Number).sort((a, b) => a - b),
    invoices: await page.locator('#total-count').innerText(),
    total: await page.locator('#total-amount').innerText(),
    validated: await page.locator('#validated-count').innerText(),
    toReview: await page.locator('#unvalidated-count').innerText(),
  };
  const paid = {};
  for (const pdf of expected.matched) {
    const row = page.locator('#register tbody tr').filter({ has: page.locator('td.mono', { hasText: new RegExp(`^${pdf}$`) }) });
    paid[pdf] = (await row.locator('td.c-paid').innerText()).trim();
  }
  await page.close();
  assert.deepEqual(shown, {
    matched: expected.matched, invoices: '8', total: '3,471.50 €',
    validated: String(expected.matched.length), toReview: String(8 - expected.matched.length),
  });
  for (const [pdf, day] of Object.entries(expected.paidOn || {})) assert.equal(paid[pdf], `${day} matched`, `payment date of #${pdf}`);
}

async function shoot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: screenshotPath(name), fullPage: true });
}

const say = (page) => page.locator('#recon-answer').innerText();
async function waitForSay(page, text) {
  await page.waitForFunction((t) => document.getElementById('recon-answer').textContent === t, text, { timeout: 10000 })
    .catch(async () => assert.equal(await say(page), text));
}

test('links are undone, made by hand, confirmed as a group of invoices and as instalments, and every count and the dashboard follow', async () => {
  arrangeInvoices();
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${env.fenra.url}/import/`);
  await upload(page, 'april.csv', april, 7);
  await waitForCounts(page, [7, 7, 0, 0, 0, 0]);

  // The run answers on the page: no reload, the notice, and what it did.
  await page.evaluate(() => { window.samePage = true; });
  await page.click('#run-matching');
  await page.waitForSelector('#run-result:not([hidden])');
  assert.match(await say(page), /^Matching complete: 1 auto-matched, \d+ need review, 1 no candidates\.$/);
  const linked = page.locator('#run-linked > li');
  assert.equal(await linked.count(), 1);
  assert.match((await linked.innerText()).replace(/\s+/g, ' '),
    /2024-04-03 150\.00 € PAGO ACME → #1 Acme Iberia S\.A\. 150\.00 € Score 0\.967 · fits the total/);
  const noCandidate = page.locator('#run-nocand > li');
  assert.equal(await noCandidate.count(), 1);
  assert.match(await noCandidate.innerText(), /1,207\.50 €[\s\S]*GESTORIA LOPEZ/);
  await page.waitForSelector('#ambiguous-list[aria-busy=false]');
  await dashboard({ matched: [1], paidOn: { 1: '2024-04-03' } });
  await shoot(page, 'reconciliation-run-1440');
  await page.setViewportSize({ width: 390, height: 844 });
  await shoot(page, 'reconciliation-run-390');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
  await page.setViewportSize({ width: 1440, height: 900 });

  // Undo the automatic link: asked first, and cancelling changes nothing.
  await linked.locator('button[data-action=undo]').click();
  const confirm = page.locator('dialog.recon-confirm');
  assert.match(await confirm.innerText(), /150\.00 € on 2024-04-03[\s\S]*invoice #1 gets back the state before the payment/);
  await confirm.locator('button[value=cancel]').click();
  assert.equal(await confirm.count(), 0);
  await page.waitForFunction(() => document.activeElement.dataset.action === 'undo');
  await linked.locator('button[data-action=undo]').click();
  await confirm.locator('button[value=confirm]').click();
  await page.waitForSelector('#run-linked > li.is-waiting');
  assert.match(await linked.innerText(), /Link undone/);
  // The focus stays on the movement, on what can be done with it now.
  await page.waitForFunction(() => document.activeElement.closest('#run-linked > li') && document.activeElement.textContent === 'Link by hand');
  const afterRun = await page.evaluate(() => document.querySelector('[data-count="bank_ambiguous"]').textContent.trim());
  await waitForCounts(page, [7, 2, 0, afterRun, 1, 0]);
  await dashboard({ matched: [] });

  // A payment 2.50 short of its invoice (a bank fee) is linked by hand and settles it.
  await noCandidate.locator('button[data-action=link]').click();
  const dialog = page.locator('dialog.link-dialog');
  await dialog.locator('.link-row').first().waitFor();
  await dialog.locator('.link-search').fill('López');
  await page.waitForFunction(() => [...document.querySelectorAll('dialog.link-dialog .link-row')]
    .map((r) => r.dataset.id).join() === '2');
  await dialog.locator('.link-row[data-id="2"] input').check();
  assert.match((await dialog.locator('.link-summary').innerText()).replace(/\s+/g, ' '),
    /Selected invoices 1,210\.00 € \(1\) Payment 1,207\.50 € Difference 2\.50 € less paid than due/);
  assert.equal(await dialog.locator('.link-settle').isVisible(), true);
  assert.equal(await dialog.locator('input[value=settle]').isChecked(), true);
  await page.screenshot({ path: screenshotPath('reconciliation-link-dialog-1440') });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: screenshotPath('reconciliation-link-dialog-390') });
  await page.setViewportSize({ width: 1440, height: 900 });
  await dialog.locator('button', { hasText: /^Link$/ }).click();
  await page.waitForSelector('dialog.link-dialog', { state: 'detached' });
  await page.waitForSelector('#run-nocand > li.is-linked');
  assert.match(await noCandidate.innerText(), /#2[\s\S]*Gestoría López[\s\S]*Linked by you/);
  await waitForCounts(page, [7, 2, 1, afterRun, 0, 0]);
  await dashboard({ matched: [2], paidOn: { 2: '2024-04-04' } });
  const invoice2 = await (await page.request.get(`${env.fenra.url}/import/match/invoice/2`)).json();
  assert.equal(invoice2.reconciliation_status, 'matched');
  assert.equal(invoice2.open_amount, '0.00');

  // The three invoices of one supplier paid by one transfer.
  const group = page.locator('#ambiguous-list .recon-group[data-kind="invoices"]');
  await group.waitFor();
  assert.match((await group.innerText()).replace(/\s+/g, ' '),
    /3 invoices paid together[\s\S]*#3 Papelería Central[\s\S]*#4[\s\S]*#5[\s\S]*Sum 960\.50 € · this payment 960\.50 €/);
  await shoot(page, 'reconciliation-groups-1440');
  await page.setViewportSize({ width: 390, height: 844 });
  await group.scrollIntoViewIfNeeded();
  assert.equal(await group.locator('button[data-action=confirm-group]').isVisible(), true);
  await shoot(page, 'reconciliation-groups-390');
  await page.setViewportSize({ width: 1440, height: 900 });
  await group.locator('button[data-action=confirm-group]').click();
  await group.waitFor({ state: 'detached' });
  await waitForCounts(page, [7, 2, 2, 3, 0, 0]);
  await dashboard({ matched: [2, 3, 4, 5], paidOn: { 3: '2024-04-05', 4: '2024-04-05', 5: '2024-04-05' } });

  // One invoice paid in two halves, each too late or too early to link alone: both movements
  // offer the pair, and confirming it once links both.
  // Each half's card lists the other half too, so the first card is the first half's.
  const pair = page.locator('#ambiguous-list .recon-group[data-kind="instalments"]').first();
  await pair.waitFor();
  assert.match((await pair.innerText()).replace(/\s+/g, ' '), /PLAZO 2/);
  await pair.locator('button[data-action=confirm-group]').click();
  await page.waitForFunction(() => ![...document.querySelectorAll('#ambiguous-list .recon-item')]
    .some((n) => /PLAZO/.test(n.textContent)));
  await waitForCounts(page, [7, 2, 4, 1, 0, 0]);
  await dashboard({ matched: [2, 3, 4, 5, 6], paidOn: { 6: '2024-04-28' } });

  // The doubtful one is dismissed, listed as such, and restored after a question.
  const doubtful = page.locator('#ambiguous-list .recon-item', { hasText: 'RECIBO DUDOSO' });
  await doubtful.locator('button[data-action=dismiss]').click();
  await waitForSay(page, 'Transaction dismissed.');
  await waitForCounts(page, [7, 2, 4, 0, 0, 1]);

  // The ledger's "Link by hand" opens the dialog for its movement; leaving it clears the address.
  const other = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await other.goto(`${env.fenra.url}/import/?link=6#reconciliation`);
  const fromLedger = other.locator('dialog.link-dialog');
  await fromLedger.locator('.link-row').first().waitFor();
  assert.match(await fromLedger.locator('.link-subject').innerText(), /2024-04-07\s+75\.50 €\s+RECIBO DUDOSO/);
  // Both invoices of its amount first; the other open ones after them.
  const offered = await fromLedger.locator('.link-row').evaluateAll((rows) => rows.map((r) => r.dataset.id));
  assert.deepEqual(offered.slice(0, 2), ['7', '8']);
  await other.keyboard.press('Escape');
  await fromLedger.waitFor({ state: 'detached' });
  assert.equal(new URL(other.url()).search, '');
  await other.close();

  await page.click('#dismissed-title');
  const dismissed = page.locator('#dismissed-list .dismissed-item');
  await page.waitForFunction(() => document.querySelectorAll('#dismissed-list .dismissed-item').length === 1);
  assert.match(await dismissed.innerText(), /75\.50 €[\s\S]*RECIBO DUDOSO/);
  await dismissed.locator('button[data-action=restore]').click();
  await page.locator('dialog.recon-confirm button[value=confirm]').click();
  await waitForCounts(page, [7, 3, 4, 0, 0, 0]);
  await page.waitForFunction(() => document.getElementById('dismissed-list').innerText === 'No movement is dismissed.');
  await page.waitForFunction(() => document.activeElement.id === 'dismissed-title');
  await dashboard({ matched: [2, 3, 4, 5, 6] });

  // A statement imported by mistake has no links: it is deleted, and the counts drop back.
  await upload(page, 'mistake.csv', csv(['09/04/2024;TRASPASO INTERNO;Traspaso;-20,00']), 1);
  await waitForCounts(page, [8, 4, 4, 0, 0, 0]);
  const mistake = page.locator('#statement-list tr[data-batch="mistake.csv"]');
  await mistake.locator('button.statement-delete').click();
  await page.click('#statement-delete-confirm');
  await mistake.waitFor({ state: 'detached' });
  await waitForCounts(page, [7, 3, 4, 0, 0, 0]);
  // The statement that pays invoices cannot be deleted.
  assert.equal(await page.locator('#statement-list tr[data-batch="april.csv"] button.statement-delete').count(), 0);

  assert.equal(await page.evaluate(() => window.samePage), true);
  assert.deepEqual(errors, []);
  await shoot(page, 'reconciliation-after-1440');
  await page.close();
});

test('the editor lists an invoice\'s payments, undoes one and links it again, keeping the fields to check', async () => {
  env.fenra.sql(`UPDATE invoices SET extraction_notes = '{"low_confidence_fields": ["company_name"]}' WHERE id = 6;`);
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${env.fenra.url}/invoices/6`);
  const items = page.locator('#payments-body .payment-item');
  await items.first().waitFor();
  const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
  assert.equal(await text(page.locator('#editor-paid')), 'Paid validated by the payment match');
  assert.deepEqual(await Promise.all((await items.all()).map(text)), [
    '2024-04-06 500.00 € OBRAS Y REFORMAS SUR PLAZO 1 linked by you · statement april.csv · instalments Undo',
    '2024-04-28 500.00 € OBRAS Y REFORMAS SUR PLAZO 2 linked by you · statement april.csv · instalments Undo',
  ]);
  assert.equal(await page.locator('#link-payment').isVisible(), false);
  assert.equal(await page.isChecked('#f-validated'), true);
  // Without script the page shows the same payments, only without their buttons.
  const plain = await env.browser.newContext({ javaScriptEnabled: false });
  const served = await plain.newPage();
  await served.goto(`${env.fenra.url}/invoices/6`);
  assert.equal(await text(served.locator('#payments-body')), (await text(page.locator('#payments-body'))).replaceAll(' Undo', ''));
  await plain.close();
  await page.screenshot({ path: screenshotPath('editor-payments-1440') });

  await items.nth(1).locator('button[data-action=undo]').click();
  assert.match(await page.locator('dialog.recon-confirm').innerText(), /500\.00 € on 2024-04-28/);
  await page.locator('dialog.recon-confirm button[value=confirm]').click();
  await page.waitForFunction(() => document.querySelectorAll('#payments-body .payment-item').length === 1);
  assert.equal(await text(page.locator('#editor-paid')), 'Part paid 500.00 € of 1,000.00 €, 500.00 € open');
  assert.equal(await page.locator('#link-payment').isVisible(), true);
  await page.setViewportSize({ width: 390, height: 844 });
  await shoot(page, 'editor-payments-part-390');
  await page.setViewportSize({ width: 1440, height: 900 });

  // The movement just undone is offered again, nearest in amount first, and pays the rest.
  await page.click('#link-payment');
  const dialog = page.locator('dialog.link-dialog');
  await dialog.locator('.link-row').first().waitFor();
  assert.match(await dialog.locator('.link-row').first().innerText(), /2024-04-28 · OBRAS Y REFORMAS SUR PLAZO 2[\s\S]*500\.00 €/);
  await dialog.locator('.link-row').first().locator('input').check();
  assert.match((await dialog.locator('.link-summary').innerText()).replace(/\s+/g, ' '),
    /Selected payments 500\.00 € \(1\) Open on the invoice 500\.00 € Difference none: the amounts agree/);
  assert.equal(await dialog.locator('.link-settle').isVisible(), false);
  await dialog.locator('button', { hasText: /^Link$/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('#payments-body .payment-item').length === 2);
  assert.equal(await text(page.locator('#editor-paid')), 'Paid validated by the payment match');
  await page.waitForFunction(() => document.getElementById('f-payment_date').value === '2024-04-28');
  assert.equal(await page.isChecked('#f-validated'), true);
  // The link does not take the company off the list of fields to check.
  assert.equal(await page.locator('.efield[data-field="company_name"]').getAttribute('class'), 'efield efield-text is-review');
  assert.deepEqual(errors, []);
  await page.close();
});

test('without script the run is a plain form post whose notice shows on the page', async () => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(`${env.fenra.url}/import/`);
  await Promise.all([page.waitForNavigation(), page.click('#run-matching')]);
  assert.equal(new URL(page.url()).pathname, '/import/');
  assert.match(await page.locator('.notice span').first().innerText(), /^Matching complete: 0 auto-matched, /);
  await context.close();
});
