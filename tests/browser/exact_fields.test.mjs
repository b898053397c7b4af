import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, screenshotPath, dropFiles } from './support.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'pdf');

let storage;

const env = useFenra(async () => {
  storage = join(env.fenra.home, 'storage');
  mkdirSync(storage, { recursive: true });
  env.fenra.sql(`INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${storage}'),
    ('next_pdf_id', '31'), ('ignore_vat_list', 'B22222222');`);
});

// The status line of the QR action once the server has answered.
async function qrAnswer(page) {
  await page.waitForFunction(() => {
    const status = document.getElementById('qr-status');
    return !status.hidden && !status.textContent.startsWith('Reading');
  }, null, { timeout: 30000 });
  return page.locator('#qr-status').innerText();
}

const mark = (page, name) => page.locator(`#source-${name}`);
const box = (page, name) => page.locator(`.efield[data-field="${name}"]`);

test('fields read from a tax QR code carry their source mark and are not to check; an edit says so', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const failures = [];
  page.on('pageerror', (err) => failures.push(err.message));

  // Uploaded as the import page sends it; the text layer states another total than the code.
  const upload = await page.request.post(env.fenra.url + '/import/upload', {
    headers: { Origin: env.fenra.url },
    multipart: {
      files: { name: 'Factura_Acme.pdf', mimeType: 'application/pdf', buffer: readFileSync(join(fixtures, 'qr_verifactu.pdf')) },
    },
  });
  assert.equal(upload.status(), 200);
  const [result] = (await upload.json()).results;
  assert.equal(result.total_amount, '1234.50');
  const id = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 31').trim();

  // The dashboard knows the new source, in its filter and its label.
  await page.goto(env.fenra.url + '/?source=exact');
  assert.equal(await page.locator('select[name="source"] option:checked').innerText(), 'PDF (exact)');
  assert.equal(await page.locator('#register tbody tr .source-exact').innerText(), 'PDF (exact)');

  await page.goto(`${env.fenra.url}/invoices/${id}`);
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ state: 'visible', timeout: 60000 });
  const expected = {
    total_amount: 'QR', vat_number: 'QR', invoice_number: 'QR', invoice_date: 'QR', company_name: 'Text', project_name: '',
  };
  for (const [name, label] of Object.entries(expected)) {
    assert.equal(await mark(page, name).innerText(), label, name);
    assert.doesNotMatch(await box(page, name).getAttribute('class'), /is-review/, name);
  }
  assert.match(await mark(page, 'total_amount').getAttribute('title'), /tax QR code/);
  assert.equal(await page.locator('#f-total_amount').inputValue(), '1,234.50');
  assert.equal(await page.locator('#editor-source').innerText(), 'PDF (exact)');

  // A correction by hand: the mark follows, and stays after a reload.
  await page.locator('#f-invoice_number').fill('F-2024/0153-B');
  await page.locator('#f-invoice_number').press('Enter');
  await page.locator('#state-invoice_number.is-saved').waitFor();
  assert.equal(await mark(page, 'invoice_number').innerText(), 'Edited');
  await page.reload();
  assert.equal(await mark(page, 'invoice_number').innerText(), 'Edited');
  assert.equal(await mark(page, 'total_amount').innerText(), 'QR');
  assert.deepEqual(failures, []);
  await page.close();
});

test('"Read QR code" takes a missed code from a boxed region or from the whole page', async () => {
  // Two invoices read by the heuristics alone, the text's wrong total under review.
  copyFileSync(join(fixtures, 'qr_verifactu.pdf'), join(storage, '41_Acme.pdf'));
  copyFileSync(join(fixtures, 'qr_two_codes.pdf'), join(storage, '42_Acme.pdf'));
  const notes = (file) =>
    `{"low_confidence_fields": ["total_amount", "invoice_number"], "ocr_used": false, "storage_path": "${join(storage, file)}", "field_sources": {"total_amount": "text"}}`;
  env.fenra.sql(`
    INSERT INTO invoices (pdf_number, company_name, total_amount, pdf_filename, extraction_source, validated, extraction_notes)
    VALUES (41, 'ACME SUMINISTROS S.L.', 124350, '41_Acme.pdf', 'heuristic', 0, '${notes('41_Acme.pdf')}'),
           (42, 'ACME SUMINISTROS S.L.', 124350, '42_Acme.pdf', 'heuristic', 0, '${notes('42_Acme.pdf')}');`);
  const [first, second] = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number IN (41, 42) ORDER BY pdf_number')
    .trim().split('\n');

  // Tall enough that the code at the foot of the page is on screen.
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 1400 } });
  const failures = [];
  page.on('pageerror', (err) => failures.push(err.message));
  await page.goto(`${env.fenra.url}/invoices/${first}`);
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ state: 'visible', timeout: 60000 });
  assert.equal(await mark(page, 'total_amount').innerText(), 'Text');
  assert.match(await box(page, 'total_amount').getAttribute('class'), /is-review/);

  // Escape leaves the tool; a box around the code (440-535 pt from the left, 667-762 pt from the
  // top of the page) reads it.
  await page.click('#qr-tool');
  assert.equal(await page.locator('#qr-tool').getAttribute('aria-pressed'), 'true');
  assert.ok(await page.locator('#qr-hint').isVisible());
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#qr-tool').getAttribute('aria-pressed'), 'false');
  await page.click('#qr-tool');
  const canvas = await page.locator('.pdf-page[data-page="1"] canvas').boundingBox();
  const pt = canvas.width / 595;
  await page.mouse.move(canvas.x + 430 * pt, canvas.y + 655 * pt);
  await page.mouse.down();
  await page.mouse.move(canvas.x + 500 * pt, canvas.y + 720 * pt, { steps: 3 });
  await page.mouse.move(canvas.x + 548 * pt, canvas.y + 772 * pt, { steps: 3 });
  await page.mouse.up();
  assert.equal(await qrAnswer(page), 'Tax QR code read: Invoice #, CIF, Invoice Date, Total Amount filled.');
  assert.equal(await page.locator('#f-total_amount').inputValue(), '1,234.50');
  assert.equal(await page.locator('#f-invoice_number').inputValue(), 'F-2024/0153');
  for (const name of ['total_amount', 'invoice_number', 'vat_number', 'invoice_date']) {
    assert.equal(await mark(page, name).innerText(), 'QR', name);
    assert.doesNotMatch(await box(page, name).getAttribute('class'), /is-review/, name);
  }
  await page.screenshot({ path: screenshotPath('editor-read-qr'), fullPage: false });
  const stored = JSON.parse(env.fenra.sql(`SELECT json_object('total', total_amount, 'source', extraction_source,
    'notes', json(extraction_notes)) FROM invoices WHERE pdf_number = 41`));
  assert.equal(stored.total, 123450);
  assert.equal(stored.source, 'exact');
  assert.deepEqual(stored.notes.low_confidence_fields, []);
  assert.equal(stored.notes.field_sources.total_amount, 'qr');

  // A box around a code that is no tax code says so and changes nothing.
  await page.goto(`${env.fenra.url}/invoices/${second}`);
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ state: 'visible', timeout: 60000 });
  await page.click('#qr-tool');
  const canvas2 = await page.locator('.pdf-page[data-page="1"] canvas').boundingBox();
  await page.mouse.move(canvas2.x + 40 * pt, canvas2.y + 655 * pt);
  await page.mouse.down();
  await page.mouse.move(canvas2.x + 158 * pt, canvas2.y + 772 * pt, { steps: 4 });
  await page.mouse.up();
  assert.match(await qrAnswer(page), /^The QR code is not a tax code: https:\/\/www\.acme-suministros\.example/);
  assert.equal(await page.locator('#f-total_amount').inputValue(), '1,243.50');

  // The whole page holds both codes: the tax code is the one taken.
  await page.click('#qr-tool');
  await page.click('#qr-whole-page');
  assert.match(await qrAnswer(page), /^Tax QR code read: /);
  assert.equal(await page.locator('#f-total_amount').inputValue(), '1,234.50');
  assert.equal(await mark(page, 'total_amount').innerText(), 'QR');
  assert.deepEqual(failures, []);
  await page.close();
});

test('an e-invoice dropped as XML opens in the editor with its rendering where the PDF would be', async () => {
  const xml = `<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
    xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
    xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
  <cbc:ID>INV-12/2024</cbc:ID><cbc:IssueDate>2024-02-29</cbc:IssueDate><cbc:DueDate>2024-03-30</cbc:DueDate>
  <cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode><cbc:DocumentCurrencyCode>USD</cbc:DocumentCurrencyCode>
  <cac:AccountingSupplierParty><cac:Party>
    <cac:PartyTaxScheme><cbc:CompanyID>DE987654321</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>
    <cac:PartyLegalEntity><cbc:RegistrationName>Acme Trading Inc.</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>
  <cac:AccountingCustomerParty><cac:Party><cac:PartyLegalEntity><cbc:RegistrationName>&lt;b&gt;Kunde&lt;/b&gt; &amp; Co. KG</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingCustomerParty>
  <cac:TaxTotal><cbc:TaxAmount currencyID="USD">19.00</cbc:TaxAmount></cac:TaxTotal>
  <cac:LegalMonetaryTotal><cbc:TaxExclusiveAmount currencyID="USD">100.00</cbc:TaxExclusiveAmount>
    <cbc:TaxInclusiveAmount currencyID="USD">119.00</cbc:TaxInclusiveAmount><cbc:PayableAmount currencyID="USD">119.00</cbc:PayableAmount></cac:LegalMonetaryTotal>
  <cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity unitCode="HUR">4</cbc:InvoicedQuantity><cbc:LineExtensionAmount currencyID="USD">100.00</cbc:LineExtensionAmount>
    <cac:Item><cbc:Name>Consulting, March</cbc:Name></cac:Item><cac:Price><cbc:PriceAmount currencyID="USD">25.00</cbc:PriceAmount></cac:Price></cac:InvoiceLine>
</Invoice>`;
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const failures = [];
  page.on('pageerror', (err) => failures.push(err.message));
  await page.goto(env.fenra.url + '/import/');
  await dropFiles(page, [{ name: 'rechnung.xml', type: 'text/xml', bytes: Buffer.from(xml) }]);
  await page.waitForFunction(() => document.querySelector('#upload-list > li[data-phase="done"]'), null,
    { timeout: 60000 });
  const line = page.locator('#upload-list > li').first();
  assert.equal(await line.getAttribute('data-status'), 'ok');
  // Guessed a statement by its name until the answer said what it is.
  assert.equal(await line.locator('.kind-tag').textContent(), 'E-invoice');
  assert.match(await line.locator('.fact-total').innerText(), /119\.00/);

  await line.locator('.editor-link').click();
  const frame = page.frameLocator('#einvoice-frame');
  await frame.locator('#ei-seller').waitFor({ timeout: 30000 });
  assert.match(await frame.locator('#ei-seller').innerText(), /Acme Trading Inc\.\s+VAT number DE987654321/);
  // The buyer's name is shown as the text it is, never as markup.
  assert.match(await frame.locator('#ei-buyer').innerText(), /<b>Kunde<\/b> & Co\. KG/);
  assert.equal(await frame.locator('#ei-number').innerText(), 'INV-12/2024');
  assert.equal(await frame.locator('#ei-due-date').innerText(), '2024-03-30');
  assert.equal(await frame.locator('#ei-lines tbody tr').count(), 1);
  assert.match(await frame.locator('#ei-totals .ei-grand').innerText(), /Total\s+119\.00 USD/);

  // The page's script marks the sources once it has loaded, PDF viewer and all.
  await page.waitForFunction(() => document.getElementById('source-total_amount').textContent !== '', null,
    { timeout: 30000 });
  assert.equal(await page.locator('#f-total_amount').inputValue(), '119.00');
  for (const name of ['total_amount', 'vat_number', 'invoice_number', 'invoice_date', 'company_name']) {
    assert.equal(await mark(page, name).innerText(), 'XML', name);
    assert.doesNotMatch(await box(page, name).getAttribute('class'), /is-review/, name);
  }
  assert.equal(await page.locator('#editor-currency').innerText(), 'USD');
  assert.ok(await page.locator('#einvoice-original').isVisible());
  assert.ok(!(await page.locator('#viewer-message').isVisible()));
  assert.ok(!(await page.locator('.viewer-toolbar').isVisible()));
  await page.screenshot({ path: screenshotPath('editor-einvoice'), fullPage: false });
  assert.deepEqual(failures, []);
  await page.close();
});
