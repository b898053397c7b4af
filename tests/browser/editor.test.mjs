import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, screenshotPath } from './support.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'pdf');

let scanId;
let plainId;

const env = useFenra(async () => {
  // A scan from the old scan folder (no text layer) and a storage folder for its searchable copy.
  const scans = join(env.fenra.home, 'scans');
  const storage = join(env.fenra.home, 'storage');
  mkdirSync(scans, { recursive: true });
  mkdirSync(storage, { recursive: true });
  copyFileSync(join(fixtures, 'scanned_invoice.pdf'), join(scans, '21_scan.pdf'));
  env.fenra.sql(`
    INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${storage}'), ('pdf_folder', '${scans}');
    INSERT INTO invoices (pdf_number, company_name, invoice_number, vat_number, project_name, invoice_date,
      total_amount, amount_excl_vat, vat_amount, pdf_filename, extraction_source, validated, extraction_notes)
    VALUES
      (21, NULL, NULL, 'B11111111', NULL, '2024-03-15', NULL, 100000, 21000, '21_scan.pdf', 'heuristic', 0,
       '{"low_confidence_fields": ["company_name", "total_amount"], "ocr_used": false, "storage_path": ""}'),
      (22, 'Talleres Mora S.L.', 'T-9', 'B22222222', 'Oficina', '2024-04-01', 5000, 4132, 868, NULL, 'excel', 1, NULL);
  `);
  scanId = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 21').trim();
  plainId = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 22').trim();
});

const field = (page, name) => page.locator(`#f-${name}`);
const state = (page, name) => page.locator(`#state-${name}`);
const box = (page, name) => page.locator(`.efield[data-field="${name}"]`);

test('an invoice is corrected from its PDF: two edits, a boxed region read into a field, all kept', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const failures = [];
  page.on('pageerror', (err) => failures.push(err.message));

  await page.goto(env.fenra.url + '/');
  const row = page.locator('#register tbody tr', { hasText: 'B11111111' });
  assert.match(await row.locator('.badge').first().innerText(), /^Missing: Company, Invoice #, Total Amount, Project$/);
  await row.locator('a.row-link').click();
  await page.waitForURL(new RegExp(`/invoices/${scanId}\\?from=%2F%3F`));

  // The scan is made searchable on its first opening; the page then shows it with a text layer.
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ state: 'visible', timeout: 120000 });
  assert.equal(await page.locator('#page-count').innerText(), '1');
  await page.waitForFunction(() => document.querySelectorAll('.pdf-page[data-page="1"] .textLayer span').length > 0);
  assert.match(await page.locator('.pdf-page[data-page="1"] .textLayer').innerText(), /SUMINISTROS/);
  assert.ok(existsSync(env.fenra.sql("SELECT json_extract(extraction_notes, '$.storage_path') FROM invoices WHERE pdf_number = 21").trim()));

  for (const name of ['company_name', 'invoice_number', 'project_name', 'total_amount']) {
    assert.match(await box(page, name).getAttribute('class'), /is-missing/, name);
  }
  assert.match(await box(page, 'company_name').getAttribute('class'), /is-review/);
  assert.equal(await page.locator('#editor-summary').innerText(), '4 missing · 2 to check');

  // Two edits: one left with Tab, one saved with Enter.
  await field(page, 'project_name').fill('Obra Norte');
  await page.keyboard.press('Tab');
  await page.locator('#state-project_name.is-saved').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f-invoice_date');
  await field(page, 'total_amount').fill('1.210,00');
  await field(page, 'total_amount').press('Enter');
  await page.locator('#state-total_amount.is-saved').waitFor();
  assert.equal(await field(page, 'total_amount').inputValue(), '1,210.00');
  assert.doesNotMatch(await box(page, 'total_amount').getAttribute('class'), /is-missing|is-review/);

  // The region tool: Escape cancels it; then a box around the company name fills the focused field.
  await field(page, 'company_name').focus();
  await page.click('#region-tool');
  assert.equal(await page.locator('#region-tool').getAttribute('aria-pressed'), 'true');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#region-tool').getAttribute('aria-pressed'), 'false');
  assert.ok(await page.locator('.region-overlay').first().isHidden());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f-company_name');

  await page.click('#region-tool');
  const canvas = await page.locator('.pdf-page[data-page="1"] canvas').boundingBox();
  const pt = canvas.width / 595; // page width in points
  // "ACME SUMINISTROS S.L." stands at 40 pt from the left, its baseline 62 pt from the top.
  await page.mouse.move(canvas.x + 28 * pt, canvas.y + 38 * pt);
  await page.mouse.down();
  await page.mouse.move(canvas.x + 200 * pt, canvas.y + 60 * pt, { steps: 4 });
  await page.mouse.move(canvas.x + 330 * pt, canvas.y + 72 * pt, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(() => !document.getElementById('ocr-panel').classList.contains('is-busy')
    && document.getElementById('ocr-text').value !== '', null, { timeout: 60000 });
  assert.ok(await page.locator('#ocr-use').isEnabled());
  assert.match(await page.locator('#ocr-text').inputValue(), /^ACME SUMINISTROS S\.L\.?$/);
  assert.equal(await page.locator('#ocr-target').inputValue(), 'company_name');
  await page.screenshot({ path: screenshotPath('editor-1440-region'), fullPage: false });
  await page.click('#ocr-use');
  await page.locator('#state-company_name.is-saved').waitFor();
  assert.match(await field(page, 'company_name').inputValue(), /^ACME SUMINISTROS S\.L\.?$/);
  assert.match(await page.locator('#editor-heading').innerText(), /^ACME SUMINISTROS/);
  assert.equal(await page.locator('#editor-source').innerText(), 'Manual');

  await page.reload();
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ state: 'visible', timeout: 60000 });
  assert.match(await field(page, 'company_name').inputValue(), /^ACME SUMINISTROS S\.L\.?$/);
  assert.equal(await field(page, 'project_name').inputValue(), 'Obra Norte');
  assert.equal(await field(page, 'total_amount').inputValue(), '1,210.00');
  for (const name of ['company_name', 'project_name', 'total_amount']) {
    assert.doesNotMatch(await box(page, name).getAttribute('class'), /is-missing|is-review/, name);
  }
  assert.equal(await page.locator('#editor-summary').innerText(), '1 missing');
  await page.screenshot({ path: screenshotPath('editor-1440'), fullPage: false });

  await page.goto(env.fenra.url + '/');
  assert.deepEqual(await row.locator('.badge').allInnerTexts(), ['Missing: Invoice #', 'OCR']);
  assert.deepEqual(failures, []);
  await page.close();
});

test('on a phone the PDF and the fields stack, and zoom and page controls work', async () => {
  const page = await env.browser.newPage({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2 });
  await page.goto(`${env.fenra.url}/invoices/${scanId}`);
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ state: 'visible', timeout: 60000 });
  const viewer = await page.locator('.viewer').boundingBox();
  const fields = await page.locator('.fields-panel').boundingBox();
  assert.ok(fields.y >= viewer.y + viewer.height, 'fields below the PDF');
  assert.ok(fields.width <= 390 && viewer.width <= 390, 'nothing wider than the screen');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));

  const before = await page.locator('.pdf-page[data-page="1"] canvas').boundingBox();
  await page.click('#zoom-in');
  await page.waitForFunction((w) => document.querySelector('.pdf-page[data-page="1"] canvas').getBoundingClientRect().width > w + 1, before.width);
  await page.click('#zoom-fit');
  await page.waitForFunction((w) => Math.abs(document.querySelector('.pdf-page[data-page="1"] canvas').getBoundingClientRect().width - w) < 2, before.width);
  assert.ok(await page.locator('#page-next').isDisabled());
  await page.screenshot({ path: screenshotPath('editor-390'), fullPage: true });
  await page.close();
});

test('without a PDF the page says so, and a failed save is shown beside its field', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${env.fenra.url}/invoices/${plainId}`);
  assert.match(await page.locator('#viewer-message').innerText(), /No PDF linked to this invoice/);
  assert.ok(await page.locator('#region-tool').isDisabled());

  await field(page, 'expense_type').fill('  Suministros  ');
  await field(page, 'expense_type').press('Enter');
  await page.locator('#state-expense_type.is-saved').waitFor();
  assert.equal(await field(page, 'expense_type').inputValue(), 'Suministros');
  assert.equal(env.fenra.sql(`SELECT expense_type FROM invoices WHERE id = ${plainId}`).trim(), 'Suministros');

  // The validated switch saves at once.
  await page.locator('.switch').click();
  await page.locator('#state-validated.is-saved').waitFor();
  assert.equal(env.fenra.sql(`SELECT validated FROM invoices WHERE id = ${plainId}`).trim(), '0');

  await page.route('**/invoices/api/*', (route) => (route.request().method() === 'PATCH'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"ok": false, "error": "disk full"}' })
    : route.continue()));
  await field(page, 'payment_frequency').fill('mensual');
  await page.keyboard.press('Tab');
  await page.locator('#state-payment_frequency.is-failed').waitFor();
  assert.equal(await state(page, 'payment_frequency').innerText(), 'Not saved: disk full');
  assert.match(await box(page, 'payment_frequency').getAttribute('class'), /is-failed/);
  await page.screenshot({ path: screenshotPath('editor-no-pdf'), fullPage: false });
  await page.close();
});

test('a date that is no date is refused on the page: nothing is sent and the stored date stays', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const patches = [];
  page.on('request', (request) => {
    if (request.method() === 'PATCH') patches.push(JSON.parse(request.postData()));
  });
  const stored = () => env.fenra.sql(`SELECT invoice_date FROM invoices WHERE id = ${plainId}`).trim();
  await page.goto(`${env.fenra.url}/invoices/${plainId}`);
  assert.equal(stored(), '2024-04-01');

  // Left with Tab or Enter: the stored day is back in the field and the reason stands beside it,
  // in full, naming what was typed.
  for (const [typed, key] of [['31/02/2024', 'Tab'], ['2024-02-30', 'Enter'], ['1.3.2024', 'Tab']]) {
    await field(page, 'invoice_date').fill(typed);
    await field(page, 'invoice_date').press(key);
    const expected = `Not a date: “${typed}”. 2024-04-01 is kept.`;
    await page.waitForFunction((text) => document.getElementById('state-invoice_date').textContent === text, expected);
    assert.match(await state(page, 'invoice_date').getAttribute('class'), /is-invalid/);
    assert.ok(await state(page, 'invoice_date').isVisible());
    assert.ok(await state(page, 'invoice_date').evaluate((el) =>
      el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight), 'the message is not cut off');
    assert.equal(await field(page, 'invoice_date').inputValue(), '2024-04-01');
  }
  await field(page, 'payment_date').fill('31/04/2024');
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => document.getElementById('state-payment_date').textContent
    === 'Not a date: “31/04/2024”. Nothing was saved.');
  assert.equal(await field(page, 'payment_date').inputValue(), '');
  await page.screenshot({ path: screenshotPath('editor-not-a-date'), fullPage: false });
  assert.deepEqual(patches, []);
  assert.equal(stored(), '2024-04-01');

  // A date in any form the register uses is sent as the day it names; an emptied field clears it.
  await field(page, 'invoice_date').fill('5/4/24');
  await field(page, 'invoice_date').press('Enter');
  await page.locator('#state-invoice_date.is-saved').waitFor();
  assert.equal(await field(page, 'invoice_date').inputValue(), '2024-04-05');
  await field(page, 'invoice_date').fill('');
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => document.getElementById('f-invoice_date').value === ''
    && document.querySelector('#state-invoice_date.is-saved'));
  assert.deepEqual(patches, [{ invoice_date: '2024-04-05' }, { invoice_date: '' }]);
  assert.equal(stored(), '');
  await page.close();
});

// The page's reading of a date must be the server's: a date the page took for one and the server
// did not would be erased. Each text goes through both; the expected days are the register's rules.
test('the page reads a typed date exactly as the server does', async () => {
  const page = await env.browser.newPage();
  await page.goto(`${env.fenra.url}/invoices/${plainId}`);
  const cases = [
    ['03/04/2024', '2024-04-03'], ['04/13/2024', '2024-04-13'], ['1/3/2024', '2024-03-01'],
    ['2024-03-01', '2024-03-01'], ['01-03-2024', '2024-03-01'], ['01/03/24', '2024-03-01'],
    ['12/31/24', '2024-12-31'], ['31-12-99', '1999-12-31'], ['01-01-68', '2068-01-01'],
    ['29/02/2024', '2024-02-29'], ['0099-12-31', '0099-12-31'],
    ['31/02/2024', null], ['31/04/2024', null], ['29/02/2023', null], ['1900-02-29', null],
    ['2024-03-01 00:00:00', null], ['01/03/2024 10:00', null], ['1.3.2024', null], ['2024/03/01', null],
    ['20240301', null], ['0000-01-01', null], ['13/13/2024', null], ['1/3/024', null], ['+1/3/2024', null],
  ];
  const api = `${env.fenra.url}/invoices/api/${plainId}`;
  for (const [text, expected] of cases) {
    const onPage = await page.evaluate(async (t) => (await import('/static/js/editor.js')).readDate(t), text);
    assert.equal(onPage, expected, `the page's reading of ${text}`);
    const answer = await page.request.patch(api, { data: { payment_date: text } });
    assert.equal(answer.status(), 200);
    const record = await (await page.request.get(api)).json();
    assert.equal(record.payment_date, expected, `the server's reading of ${text}`);
  }
  await page.close();
});

test('an amount the server could not read is refused on the page, and the page reads amounts as the server does', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const patches = [];
  page.on('request', (request) => {
    if (request.method() === 'PATCH') patches.push(JSON.parse(request.postData()));
  });
  const stored = () => env.fenra.sql(`SELECT total_amount FROM invoices WHERE id = ${plainId}`).trim();
  env.fenra.sql(`UPDATE invoices SET total_amount = 5000 WHERE id = ${plainId}`);
  await page.goto(`${env.fenra.url}/invoices/${plainId}`);
  const kept = await field(page, 'total_amount').inputValue();
  for (const typed of ['abc', '12eur', '12.3.4,5x']) {
    await field(page, 'total_amount').fill(typed);
    await field(page, 'total_amount').press('Tab');
    await page.waitForFunction((text) => document.getElementById('state-total_amount').textContent === text,
      `Not an amount: “${typed}”. ${kept} is kept.`);
    assert.equal(await field(page, 'total_amount').inputValue(), kept);
  }
  assert.deepEqual(patches, []);
  assert.equal(stored(), '5000');

  // Every text the page lets through the server reads, and every one it refuses the server could
  // not read (it would have cleared the field).
  const api = `${env.fenra.url}/invoices/api/${plainId}`;
  const cases = ['1.234,56', '1,234.56', '1234,5', '1.234', '1.2345', '12,345', '€ 12,00', '$1,000', '12 EUR',
    '1\u00a0234,56', '1 234,56', '-45,00', '+7', '.5', '5.', '1e3', '1,2,3', '12,3456', 'abc', '1.2.3,4', '12eur',
    '--5', '1,234,56', '0x10', '1e', '  ', '-', 'NaN', '€', 'EUR'];
  for (const text of cases) {
    const onPage = await page.evaluate(async (t) => (await import('/static/js/editor.js')).readsAsAmount(t), text);
    await page.request.patch(api, { data: { supplement: '1.00' } });
    const answer = await page.request.patch(api, { data: { supplement: text } });
    assert.equal(answer.status(), 200, text);
    const record = await (await page.request.get(api)).json();
    assert.equal(onPage === true, record.supplement !== null, `the page and the server on "${text}"`);
  }
  await page.close();
});

test('a PDF that vanished from disk is reported and the fields stay usable', async () => {
  env.fenra.sql(`UPDATE invoices SET pdf_filename = 'gone.pdf' WHERE id = ${plainId}`);
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${env.fenra.url}/invoices/${plainId}`);
  await page.locator('#viewer-message.is-error').waitFor();
  assert.match(await page.locator('#viewer-message').innerText(), /PDF file not found on disk/);
  await field(page, 'invoice_number').fill('T-10');
  await field(page, 'invoice_number').press('Enter');
  await page.locator('#state-invoice_number.is-saved').waitFor();
  await page.close();
});
