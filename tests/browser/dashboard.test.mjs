import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';


const env = useFenra(async () => {
  // Three invoices: one complete, one read from a scan with doubtful fields, one missing data.
  env.fenra.sql(`
    INSERT INTO invoices (pdf_number, company_name, invoice_number, vat_number, project_name, invoice_date,
      total_amount, amount_excl_vat, vat_amount, extraction_source, validated, extraction_notes)
    VALUES
      (101, 'Zeta Suministros S.L.', 'A-1', 'B12345678', 'Obra Norte', '2024-03-01', 121000, 100000, 21000, 'excel', 1, NULL),
      (102, 'Acme Iberia S.A.', 'F-77', 'A87654321', 'Obra Sur', '2024-04-15', 5050, 4174, 876, 'heuristic', 0,
       '{"low_confidence_fields": ["total_amount", "invoice_number"], "ocr_used": true, "storage_path": "/x.pdf"}'),
      (103, 'Mora Talleres', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'heuristic', 0,
       '{"low_confidence_fields": ["company_name", "vat_number"], "ocr_used": false, "storage_path": "/y.pdf"}');
  `);
});

test('the dashboard lists, labels, totals and sorts the register', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 800 } });
  const cleanups = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/cleanup-issues')) cleanups.push(r.method()); });
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  // The page prunes the review lists on load: 102's doubtful fields and 103's company name are
  // filled, so they leave the lists (and the page reloads once to show the fresh labels).
  assert.ok(cleanups.length >= 1 && cleanups.every((m) => m === 'POST'));
  assert.equal(env.fenra.sql("SELECT extraction_notes FROM invoices WHERE pdf_number = 102").trim(),
    '{"low_confidence_fields": [], "ocr_used": true, "storage_path": "/x.pdf"}');

  const rows = page.locator('#register tbody tr');
  assert.equal(await rows.count(), 3);
  assert.equal(await page.locator('#total-count').innerText(), '3');
  assert.equal(await page.locator('#total-amount').innerText(), '1,260.50 €');
  // Rows show money as the totals do.
  assert.deepEqual(await page.locator('#register tbody td.c-total').allInnerTexts(), ['', '50.50 €', '1,210.00 €']);

  const acme = page.locator('#register tbody tr', { hasText: 'Acme Iberia' });
  const acmeBadges = await acme.locator('.badge').allInnerTexts();
  assert.deepEqual(acmeBadges, ['OCR']);
  const mora = page.locator('#register tbody tr', { hasText: 'Mora Talleres' });
  assert.deepEqual(await mora.locator('.badge').allInnerTexts(), [
    'Missing: Invoice #, CIF, Invoice Date, Total Amount, Project, Base Amount, VAT Amount',
    'Check: CIF',
  ]);

  // Newest PDF first by default; one click on "Company" sorts by name, ascending.
  assert.deepEqual(await page.locator('#register tbody tr td.c-pdf').allInnerTexts(), ['103', '102', '101']);
  await page.click('th a[data-sort="company_name"]');
  await page.waitForURL(/sort=company_name/);
  assert.deepEqual(await page.locator('#register tbody td.company').allInnerTexts(),
    ['Acme Iberia S.A.', 'Mora Talleres', 'Zeta Suministros S.L.']);
  assert.equal(await page.locator('th:has(a[data-sort="company_name"])').getAttribute('aria-sort'), 'ascending');
  // A second click flips the order.
  await page.click('th a[data-sort="company_name"]');
  await page.waitForURL(/dir=desc/);
  assert.deepEqual(await page.locator('#register tbody td.company').allInnerTexts(),
    ['Zeta Suministros S.L.', 'Mora Talleres', 'Acme Iberia S.A.']);
  await page.screenshot({ path: screenshotPath('dashboard'), fullPage: true });

  // Filtering keeps the export link in step with what is shown.
  await page.fill('input[name=q]', 'acme');
  await page.click('button[type=submit]');
  await page.waitForURL(/q=acme/);
  assert.equal(await rows.count(), 1);
  assert.match(await page.locator('#export-link').getAttribute('href'), /^\/export\?q=acme/);
  await page.close();
});

test('a notice the dashboard came with stays when its cleanup reloads the page', async () => {
  env.fenra.sql(`INSERT INTO invoices (pdf_number, company_name, extraction_source, validated, extraction_notes)
    VALUES (201, 'Borrar S.L.', 'heuristic', 0, NULL);`);
  const doomed = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 201').trim();
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 800 } });
  await page.goto(`${env.fenra.url}/invoices/${doomed}`);
  const answer = await page.evaluate(async (id) => (await fetch(`/invoices/api/${id}`, {
    method: 'DELETE', headers: { 'Content-Type': 'application/json' }, body: '{}' })).json(), doomed);
  assert.equal(answer.ok, true);
  // A filled field still on a review list: the dashboard's cleanup takes it off and reloads.
  env.fenra.sql(`UPDATE invoices SET extraction_notes =
    '{"low_confidence_fields": ["company_name"], "ocr_used": false, "storage_path": ""}' WHERE pdf_number = 101;`);
  let cleanups = 0;
  page.on('response', (r) => { if (r.url().endsWith('/api/cleanup-issues')) cleanups += 1; });
  await page.goto(`${env.fenra.url}/`);
  await page.waitForFunction(() => document.readyState === 'complete');
  while (cleanups < 2) await page.waitForTimeout(50);
  await page.waitForLoadState('networkidle');
  assert.match(await page.locator('.notice-success').innerText(), /^Invoice #201 was deleted/);
  await page.locator('.notice-success .notice-close').click();
  assert.equal(await page.locator('.notice-success').count(), 0);
  await page.close();
});
