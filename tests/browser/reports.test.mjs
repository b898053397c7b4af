import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';

// Forty invoices of 2024 from six suppliers at the usual rates, one without a date.
function seed(fenra) {
  const suppliers = ['Acme Iberia S.A.', 'Talleres Mora', 'Papelería Sol', 'Luz del Norte', 'Gestoría Vela', 'Agua Clara'];
  const rates = [21, 10, 4, 21, 0, 21];
  const rows = [];
  for (let i = 1; i <= 40; i += 1) {
    const k = i % suppliers.length;
    const base = 1000 + i * 2357;
    const vat = Math.round((base * rates[k]) / 100);
    const date = i === 40 ? 'NULL' : `'2024-${String(((i * 5) % 12) + 1).padStart(2, '0')}-${String((i % 27) + 1).padStart(2, '0')}'`;
    rows.push(`INSERT INTO invoices (pdf_number, company_name, invoice_date, amount_excl_vat, vat_amount, total_amount)
      VALUES (${i}, '${suppliers[k]}', ${date}, ${base}, ${vat}, ${base + vat});`);
  }
  fenra.sql(rows.join('\n'));
}

const env = useFenra(seed);

test('the reports page opens from the top bar with its charts and tables', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 1000 } });
  await page.goto(`${env.fenra.url}/`);
  await page.getByRole('link', { name: 'Reports', exact: true }).click();
  await page.waitForURL(`${env.fenra.url}/reports/`);
  assert.equal(await page.locator('.mainnav a[aria-current=page]').innerText(), 'Reports');
  assert.equal(await page.locator('#report-year').inputValue(), '2024');
  assert.equal(await page.locator('#report-count').innerText(), '39');
  assert.match(await page.locator('#report-apart').innerText(), /1 invoice without a date is not in these figures/);
  // The chart package drew both charts; each canvas names what it shows.
  await page.locator('#suppliers-chart').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#months-chart').isVisible(), true);
  assert.match(await page.locator('#months-chart').getAttribute('aria-label'), /month/);
  assert.equal(await page.locator('#suppliers-table tbody tr').count(), 6);
  assert.equal(await page.locator('#rates-table caption').innerText(), 'VAT by quarter and rate, 2024');
  await page.screenshot({ path: screenshotPath('reports-1440'), fullPage: true });

  await page.setViewportSize({ width: 390, height: 844 });
  // The charts follow the new width on their own resize observer, a frame or more later.
  await page.waitForFunction(() => document.getElementById('months-chart').getBoundingClientRect().width <= window.innerWidth);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone`);
  await page.screenshot({ path: screenshotPath('reports-390'), fullPage: true });
  await page.close();
});
