import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';

// Thirty invoices with long supplier names and large amounts: two unpaid and past their due date,
// one unpaid and due later, the rest paid.
const env = useFenra(async () => {
  const rows = [];
  for (let n = 1; n <= 30; n += 1) {
    const company = n % 3 === 0
      ? `Construcciones y Reformas Integrales del Mediterráneo Occidental ${n} S.L.`
      : `Suministros ${n} S.A.`;
    const due = n === 29 || n === 30 ? "'2021-01-15'" : n === 28 ? "'2999-12-31'" : "'2024-02-01'";
    const paid = n >= 28 ? 'NULL' : "'2024-02-01'";
    rows.push(`(${n}, '${company}', 'FACTURA-2024/000${n}-RECTIFICATIVA', 'B1234567${n % 10}',
      'Rehabilitación integral del edificio de oficinas ${n}', '2024-01-${String(n % 28 + 1).padStart(2, '0')}',
      ${paid}, ${due}, 99999999999, 82644628099, 17355371900, 'heuristic', 0)`);
  }
  env.fenra.sql(`INSERT INTO invoices (pdf_number, company_name, invoice_number, vat_number, project_name,
    invoice_date, payment_date, due_date, total_amount, amount_excl_vat, vat_amount, extraction_source, validated)
    VALUES ${rows.join(',\n')};`);
});

const pdfNumbers = (page) => page.locator('#register tbody td.c-pdf').allInnerTexts();

test('the dashboard fits, filters by the overdue badge and acts on a selection with undo', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(env.fenra.url + '/?per_page=25');
  await page.waitForLoadState('networkidle');

  // Every column stays inside the window at 1440 px, long names and twelve-digit amounts included.
  const overflow = await page.evaluate(() => {
    const wrap = document.getElementById('results');
    const right = Math.max(...[...document.querySelectorAll('#register th')].map((th) => th.getBoundingClientRect().right));
    return { page: document.documentElement.scrollWidth - innerWidth, wrap: wrap.scrollWidth - wrap.clientWidth, right };
  });
  assert.ok(overflow.page <= 0 && overflow.wrap <= 0 && overflow.right <= 1440, JSON.stringify(overflow));
  await page.screenshot({ path: screenshotPath('dashboard-selection-1440'), fullPage: true });

  // The top bar counts the overdue invoices and leads to them.
  assert.equal(await page.locator('#overdue-badge').textContent(), '2 overdue');
  await page.click('#overdue-badge');
  await page.waitForURL(/payment=overdue/);
  assert.deepEqual(await pdfNumbers(page), ['30', '29']);
  assert.equal(await page.locator('#payment-filter').inputValue(), 'overdue');

  // Both selected and validated at once.
  await page.check('#select-page');
  assert.equal(await page.locator('#bulk-count').innerText(), '2 invoices selected.');
  await page.click('#bulk-validate');
  await page.waitForSelector('#bulk-progress:has-text("2 invoices are validated.")');
  assert.equal(env.fenra.sql('SELECT group_concat(pdf_number) FROM invoices WHERE validated = 1').trim(), '29,30');

  // A whole page chosen offers every invoice that matches; the choice survives paging.
  await page.goto(env.fenra.url + '/?per_page=25');
  await page.check('#select-page');
  await page.click('#bulk-all');
  assert.equal(await page.locator('#bulk-count').innerText(), 'All 30 invoices that match the filter are selected.');
  await page.click('.pagination a:has-text("Next")');
  await page.waitForURL(/page=2/);
  assert.equal(await page.locator('#register .row-select:checked').count(), 5);
  await page.click('#bulk-clear');

  // Deleted after a confirmation naming the count, and brought back by Undo.
  await page.locator('#register tbody tr', { hasText: 'Suministros 4 S.A.' }).locator('.row-select').check();
  await page.locator('#register tbody tr', { hasText: 'Suministros 5 S.A.' }).locator('.row-select').check();
  await page.click('#bulk-delete');
  assert.equal(await page.locator('#bulk-confirm-title').innerText(), 'Delete 2 invoices?');
  await page.click('#bulk-confirm-delete');
  await page.waitForSelector('#undo-bar:not([hidden])');
  assert.equal(await page.locator('#undo-text').innerText(), '2 invoices were deleted.');
  assert.equal(await page.locator('#total-count').innerText(), '28');
  await page.click('#undo-delete');
  await page.waitForSelector('#bulk-progress:has-text("2 invoices were restored.")');
  assert.equal(await page.locator('#total-count').innerText(), '30');
  assert.equal(await page.locator('#undo-bar').isHidden(), true);

  // At phone width the rows are cards with their boxes, and the actions stay in reach.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator('#register tbody tr').first().locator('.row-select').check();
  const box = await page.locator('#bulk-delete').boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
  await page.screenshot({ path: screenshotPath('dashboard-selection-390'), fullPage: false });
  // (The top bar's links scroll within it.)
  const wide = await page.evaluate(() => [...document.querySelectorAll('main *')]
    .filter((e) => e.getBoundingClientRect().right > innerWidth + 1).slice(0, 5)
    .map((e) => `${e.tagName}.${e.className}#${e.id} ${Math.round(e.getBoundingClientRect().right)}`));
  assert.deepEqual(wide, []);
  await page.close();
});
