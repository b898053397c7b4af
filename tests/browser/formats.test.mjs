// The user's own formats end to end: chosen on the settings page, shown on the dashboard and the
// reports, and typed back in the editor and in the date filters.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';

const env = useFenra(async (fenra) => {
  fenra.sql(`
    INSERT INTO invoices (pdf_number, company_name, invoice_number, vat_number, project_name, invoice_date,
      total_amount, amount_excl_vat, vat_amount, extraction_source, validated)
    VALUES
      (101, 'Zeta Suministros S.L.', 'A-1', 'B12345678', 'Obra Norte', '2024-03-01', 121000, 100000, 21000, 'excel', 1),
      (102, 'Acme Iberia S.A.', 'F-77', 'A87654321', 'Obra Sur', '2024-04-15', 5050, 4174, 876, 'excel', 0);
  `);
});

test('Spanish formats are chosen once and every page shows and reads them', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${env.fenra.url}/settings/`);
  await page.check('input[name="number_format"][value="es"]');
  await page.check('input[name="date_format"][value="dmy"]');
  await Promise.all([page.waitForURL(/\/settings\/$/), page.click('#save-settings')]);
  assert.match(await page.locator('.notices').innerText(), /Settings saved\./);
  assert.equal(await page.isChecked('input[name="number_format"][value="es"]'), true);
  const group = page.locator('#group-formats');
  await group.scrollIntoViewIfNeeded();
  await group.screenshot({ path: screenshotPath('formats-settings-1440') });
  await page.setViewportSize({ width: 390, height: 844 });
  await group.screenshot({ path: screenshotPath('formats-settings-390') });

  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${env.fenra.url}/`);
  const zeta = page.locator('#register tbody tr', { hasText: 'Zeta' });
  assert.equal(await zeta.locator('td.c-total').innerText(), '1.210,00 €');
  assert.equal(await zeta.locator('td.c-date').innerText(), '01/03/2024');
  assert.equal(await page.locator('#total-amount').innerText(), '1.260,50 €');

  // The date filter asks for the user's form, says plainly when a text is no date, and filters
  // by a day typed in that form.
  const from = page.locator('#filter-form input[name="date_from"]');
  assert.equal(await from.getAttribute('placeholder'), 'dd/mm/yyyy');
  await from.fill('31/02/2024');
  await from.press('Enter');
  const error = page.locator('#filter-form-date_from-error');
  assert.equal(await error.innerText(), 'Not a date: “31/02/2024”. Type the day as dd/mm/yyyy, for example 15/03/2024.');
  assert.equal(await from.getAttribute('aria-invalid'), 'true');
  assert.doesNotMatch(page.url(), /date_from/);
  await page.locator('#filter-form').screenshot({ path: screenshotPath('formats-date-error-1440') });
  await from.fill('1/4/2024');
  await Promise.all([page.waitForURL(/date_from=/), from.press('Enter')]);
  assert.deepEqual(await page.locator('#register tbody td.company').allInnerTexts(), ['Acme Iberia S.A.']);
  assert.equal(await page.inputValue('#filter-form input[name="date_from"]'), '01/04/2024');
  await page.screenshot({ path: screenshotPath('formats-dashboard-1440') });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: screenshotPath('formats-dashboard-390'), fullPage: true });

  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${env.fenra.url}/reports/?year=2024`);
  const march = page.locator('#months-table tbody tr', { hasText: 'March' });
  assert.equal(await march.locator('td').last().innerText(), '1.210,00 €');

  // The editor shows and takes the same forms, and the server stores ISO days and exact cents.
  const id = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 101').trim();
  await page.goto(`${env.fenra.url}/invoices/${id}`);
  const date = page.locator('#f-invoice_date');
  assert.equal(await date.inputValue(), '01/03/2024');
  assert.equal(await date.getAttribute('placeholder'), 'dd/mm/yyyy');
  assert.equal(await page.inputValue('#f-total_amount'), '1.210,00');
  await date.fill('15/03/2024');
  await date.press('Tab');
  await page.locator('#state-invoice_date', { hasText: 'Saved' }).waitFor();
  await page.fill('#f-total_amount', '1.331,00');
  await page.press('#f-total_amount', 'Tab');
  await page.locator('#state-total_amount', { hasText: 'Saved' }).waitFor();
  assert.equal(env.fenra.sql(`SELECT invoice_date, total_amount FROM invoices WHERE id = ${id}`).trim(),
    '2024-03-15|133100');
  assert.equal(await date.inputValue(), '15/03/2024');
  assert.equal(await page.inputValue('#f-total_amount'), '1.331,00');
  await page.close();
});
