import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, screenshotPath } from './support.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'pdf');

// Ten invoices read from their PDFs and waiting for a look, each with a field the reading did not
// find on its review list (the dashboard prunes filled fields from those lists), and two from the
// register that need none.
const env = useFenra(async (fenra) => {
  const storage = join(fenra.home, 'storage', '2024', '05');
  mkdirSync(storage, { recursive: true });
  const rows = [];
  for (let n = 101; n <= 110; n += 1) {
    const path = join(storage, `${n}_factura.pdf`);
    copyFileSync(join(fixtures, 'digital_invoice.pdf'), path);
    const [company, total, review] = n % 2 ? ['NULL', 12100, 'company_name'] : [`'Proveedor ${n} S.L.'`, 'NULL', 'total_amount'];
    rows.push(`(${n}, ${company}, 'F-${n}', 'B000000${n}', '2024-05-${n - 100 + 10}', ${total}, 10000, 2100,
      '${n}_factura.pdf', 'heuristic', 0,
      '{"low_confidence_fields": ["${review}"], "ocr_used": false, "storage_path": "${path}"}')`);
  }
  rows.push(`(1, 'Talleres Mora S.L.', 'T-1', 'B22222222', '2024-04-01', 5000, 4132, 868, NULL, 'excel', 1, NULL)`);
  rows.push(`(2, 'Gestoría Vela', 'G-2', 'B33333333', '2024-04-02', 6000, 4959, 1041, NULL, 'excel', 1, NULL)`);
  fenra.sql(`
    INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${join(fenra.home, 'storage')}');
    INSERT INTO invoices (pdf_number, company_name, invoice_number, vat_number, invoice_date, total_amount,
      amount_excl_vat, vat_amount, pdf_filename, extraction_source, validated, extraction_notes)
    VALUES ${rows.join(',\n')};
  `);
});

const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

// The next invoice of the walk has opened and its keys answer. On a loaded machine the editor's
// scripts take a while to arrive: the wait is generous, nothing is timed.
async function arrived(page, pdfNumber, place) {
  await page.waitForFunction((n) => document.querySelector('.pdf-no')?.textContent === `#${n}`
    && document.getElementById('editor')?.dataset.keys === 'ready', pdfNumber, { timeout: 90000 });
  assert.equal(await page.locator('#walk-place').innerText(), place);
  await page.waitForFunction((text) => document.getElementById('walk-status').textContent === text, place);
  assert.equal(await focused(page), 'editor-title');
}

test('the review inbox is walked with the keyboard alone until nothing is left', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const failures = [];
  page.on('pageerror', (err) => failures.push(err.message));
  await page.goto(`${env.fenra.url}/`);
  assert.equal(await page.locator('#review-count').innerText(), '10');

  // From the top of the page to the top bar's Review link, and into the inbox.
  for (let i = 0; i < 8 && (await focused(page)) !== 'review-link'; i += 1) await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'review-link');
  await page.keyboard.press('Enter');
  await arrived(page, 101, 'Invoice 1 of 10 to review');
  assert.match(page.url(), /\?from=(%2F|\/)review(%2F|\/)$/);
  // The marks beside a label are what a screen reader says of the field.
  assert.equal(await page.locator('#f-company_name').getAttribute('aria-describedby'), 'missing-company_name review-company_name');
  assert.match(await page.locator('#review-company_name').textContent(), /^Check: read from the PDF/);

  // ? shows the keys; Escape closes the list and the focus is back where it was.
  await page.keyboard.press('?');
  assert.ok(await page.locator('#keys-dialog').isVisible());
  assert.equal(await focused(page), 'keys-close');
  await page.screenshot({ path: screenshotPath('review-keys-1440') });
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#keys-dialog').isHidden());
  assert.equal(await focused(page), 'editor-title');

  // First correction: E goes to the first field to check, the value is typed, Ctrl+Enter
  // validates and goes on. The invoice has left the queue: the next one is the first of nine.
  await page.keyboard.press('e');
  assert.equal(await focused(page), 'f-company_name');
  await page.keyboard.type('Proveedora Norte S.A.');
  await page.keyboard.press('Control+Enter');
  await arrived(page, 102, 'Invoice 1 of 9 to review');

  // J and K walk without saving anything; keys typed in a field stay in the field.
  await page.keyboard.press('j');
  await arrived(page, 103, 'Invoice 2 of 9 to review');
  await page.keyboard.press('k');
  await arrived(page, 102, 'Invoice 1 of 9 to review');
  await page.keyboard.press('e');
  assert.equal(await focused(page), 'f-total_amount');
  await page.keyboard.type('1.234,56 jk');
  assert.equal(await page.locator('#f-total_amount').inputValue(), '1.234,56 jk');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('Backspace');
  // Second correction, saved with Enter before Ctrl+Enter.
  await page.keyboard.press('Enter');
  await page.locator('#state-total_amount.is-saved').waitFor();
  await page.screenshot({ path: screenshotPath('review-editor-1440') });
  await page.keyboard.press('Control+Enter');
  await arrived(page, 103, 'Invoice 1 of 8 to review');

  // The rest as they are: looked at, validated.
  for (let n = 103; n <= 110; n += 1) {
    if (n === 104) {
      await page.setViewportSize({ width: 390, height: 844 });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
      await page.screenshot({ path: screenshotPath('review-editor-390'), fullPage: false });
    }
    await page.keyboard.press('Control+Enter');
    if (n < 110) await arrived(page, n + 1, `Invoice 1 of ${110 - n} to review`);
  }

  // Past the last one: the inbox is finished, and says so to the keyboard's focus.
  await page.waitForURL(`${env.fenra.url}/review/`);
  assert.equal(await page.locator('#review-done-title').innerText(), 'Nothing left to review');
  assert.equal(await focused(page), 'review-done-title');
  assert.equal(await page.locator('#review-count').innerText(), '0');
  assert.equal(await page.locator('#review-link').getAttribute('data-waiting'), '0');
  await page.screenshot({ path: screenshotPath('review-done-390'), fullPage: true });
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.screenshot({ path: screenshotPath('review-done-1440') });

  // The two corrections are kept (and are the user's); the others are validated as they were.
  const stored = env.fenra.sql(`SELECT pdf_number, company_name, total_amount, validated, extraction_source,
    json_array_length(extraction_notes, '$.low_confidence_fields') FROM invoices WHERE pdf_number > 100 ORDER BY pdf_number`)
    .trim().split('\n');
  const expected = ['101|Proveedora Norte S.A.|12100|1|manual|0', '102|Proveedor 102 S.L.|123456|1|manual|0'];
  for (let n = 103; n <= 110; n += 1) {
    expected.push(n % 2 ? `${n}||12100|1|heuristic|0` : `${n}|Proveedor ${n} S.L.||1|heuristic|0`);
  }
  assert.deepEqual(stored, expected);
  assert.deepEqual(failures, []);
  await page.close();
});
