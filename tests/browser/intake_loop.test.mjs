// A first-time user's loop in the browser: choose the storage folder, drop PDFs (one of them
// twice), see the second copy flagged with a link to the first, read a PDF that could not be read
// again, and delete the duplicate from the editor: nothing is left silently wrong on the way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, dropFiles } from './support.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'pdf');
const pdf = (name) => readFileSync(join(fixtures, name));

const env = useFenra();

test('settings, uploads, a duplicate, a reading repeated and a deletion', { timeout: 240000 }, async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const failures = [];
  page.on('pageerror', (err) => failures.push(err.message));
  const storage = join(env.fenra.home, 'Facturas');

  // A folder that is a file is refused; a new one is created and kept.
  await page.goto(env.fenra.url + '/settings/');
  await page.fill('#pdf_storage_folder', join(fixtures, 'digital_invoice.pdf'));
  await page.click('#save-settings');
  assert.match(await page.locator('#pdf_storage_folder-error').innerText(), /it is a file, not a folder/);
  await page.fill('#pdf_storage_folder', storage);
  await page.fill('#next_pdf_id', '-3');
  await page.click('#save-settings');
  assert.match(await page.locator('#next_pdf_id-error').innerText(), /must be 1 or more/);
  assert.ok(existsSync(storage));

  // The same invoice dropped twice: the second line says whose duplicate it looks like.
  await page.goto(env.fenra.url + '/import/');
  await dropFiles(page, [{ name: 'Factura_Acme.pdf', bytes: pdf('digital_invoice.pdf') }]);
  await page.waitForFunction(() => document.querySelectorAll('#upload-list > li[data-phase="done"]').length === 1);
  await dropFiles(page, [{ name: 'Factura_Acme.pdf', bytes: pdf('digital_invoice.pdf') }]);
  await page.waitForFunction(() => document.querySelectorAll('#upload-list > li[data-phase="done"]').length === 2);
  const lines = page.locator('#upload-list > li');
  assert.equal(await lines.nth(0).locator('.result-duplicate').count(), 0);
  const second = lines.nth(1);
  assert.match(await second.locator('.result-duplicate').innerText(), /^Looks like a duplicate of #1\./);
  const firstId = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 1').trim();
  const secondId = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 2').trim();
  assert.equal(await second.locator('.result-duplicate a').getAttribute('href'), `/invoices/${firstId}`);

  // The dashboard labels it; the editor says it too.
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  const row = page.locator('#register tbody tr', { has: page.locator('td.mono >> text="2"') });
  assert.ok((await row.locator('.badge-alert').allInnerTexts()).includes('Duplicate of #1'));
  await page.goto(`${env.fenra.url}/invoices/${secondId}`);
  assert.match(await page.locator('#duplicate-note').innerText(), /Looks like a duplicate of #1/);

  // An invoice whose PDF could not be read is read again from the editor.
  env.fenra.sql(`UPDATE invoices SET total_amount = NULL, vat_number = NULL,
    extraction_notes = json_set(extraction_notes, '$.not_read', 'Could not read the PDF: No space left on device')
    WHERE id = ${firstId};`);
  await page.goto(`${env.fenra.url}/invoices/${firstId}`);
  assert.match(await page.locator('#not-read-note').innerText(), /Not read\. Could not read the PDF: No space left on device/);
  await page.click('#read-again');
  await page.locator('.notice-success', { hasText: 'Read again' }).waitFor();
  assert.equal(await page.locator('#not-read-note').count(), 0);
  assert.equal(await page.locator('#f-total_amount').inputValue(), '1,210.00');

  // Deleting the duplicate asks first, then moves its PDF aside.
  const stored = env.fenra.sql(`SELECT json_extract(extraction_notes, '$.storage_path') FROM invoices WHERE id = ${secondId}`).trim();
  await page.goto(`${env.fenra.url}/invoices/${secondId}`);
  let asked = '';
  page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
  // The answer is read on its way: the page leaves for the dashboard as soon as it has it.
  let deleted = null;
  await page.route(/\/invoices\/api\/\d+$/, async (route) => {
    const response = await route.fetch();
    if (route.request().method() === 'DELETE') deleted = await response.json();
    await route.fulfill({ response });
  });
  await page.click('#delete-invoice');
  await page.waitForURL(env.fenra.url + '/');
  assert.match(asked, /^Delete invoice #2\?/);
  assert.match(deleted.message, /^Invoice #2 was deleted\. Its PDF was moved to /);
  assert.equal(env.fenra.sql(`SELECT COUNT(*) FROM invoices WHERE id = ${secondId}`).trim(), '0');
  assert.ok(!existsSync(stored));
  assert.deepEqual(readdirSync(join(storage, 'deleted')), ['2_Factura_Acme.pdf']);
  assert.deepEqual(failures, []);
});
