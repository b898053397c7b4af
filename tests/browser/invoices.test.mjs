import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, screenshotPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// A small register saved by LibreOffice Calc: invoices 101–103 and an empty row.
const register = join(here, '..', 'fixtures', 'spreadsheets', 'libreoffice.xlsx');
const readWorkbook = join(here, '..', 'support', 'd_read_workbook.py');


const env = useFenra();

test('the register uploads on the invoice list, shows on the dashboard and downloads again', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(env.fenra.url + '/');
  await page.click('#invoice-list-link');
  await page.waitForURL(/\/invoices\/$/);
  assert.equal(await page.locator('#invoice-list tbody tr').count(), 0);

  await page.setInputFiles('input[name="excel_file"]', register);
  await Promise.all([
    page.waitForURL(/\/invoices\/$/, { waitUntil: 'load' }),
    page.click('#register-import-submit'),
  ]);
  await page.waitForSelector('.notice-success');
  assert.deepEqual(await page.locator('.notice').allInnerTexts(),
    ['Import complete: 3 created, 0 updated, 1 skipped, 0 errors.\n×']);
  assert.deepEqual(await page.locator('#invoice-list tbody td:first-child').allInnerTexts(), ['103', '102', '101']);
  await page.screenshot({ path: screenshotPath('invoices-after-import'), fullPage: true });

  // The notice is shown once; searching keeps to company, invoice number and project.
  await page.fill('input[name="q"]', 'SEÑAL');
  await Promise.all([page.waitForURL(/q=SE/), page.click('#list-search button[type="submit"]')]);
  assert.equal(await page.locator('.notice').count(), 0);
  assert.deepEqual(await page.locator('#invoice-list tbody td:first-child').allInnerTexts(), []);  // only A–Z fold, not Ñ
  await page.fill('input[name="q"]', 'sEñal');
  await Promise.all([page.waitForURL(/q=sE/), page.click('#list-search button[type="submit"]')]);
  assert.deepEqual(await page.locator('#invoice-list tbody td:first-child').allInnerTexts(), ['103']);

  // The dashboard shows every imported invoice with what it lacks.
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  assert.equal(await page.locator('#total-count').innerText(), '3');
  const mora = page.locator('#register tbody tr', { hasText: 'Ça Va Émile SARL' });
  assert.deepEqual(await mora.locator('.badge').allInnerTexts(),
    ['Missing: Invoice #, Project, Base Amount, VAT Amount']);
  await page.screenshot({ path: screenshotPath('dashboard-after-import'), fullPage: true });

  // Export downloads the filtered register as a workbook.
  await page.fill('input[name="q"]', 'obra');
  await Promise.all([page.waitForURL(/q=obra/), page.click('#filter-form button[type="submit"]')]);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-link')]);
  assert.equal(download.suggestedFilename(), 'fenra_export.xlsx');
  const dir = mkdtempSync(join(tmpdir(), 'fenra-export-'));
  try {
    const file = join(dir, 'fenra_export.xlsx');
    await download.saveAs(file);
    assert.equal(readFileSync(file).subarray(0, 2).toString(), 'PK');
    const book = JSON.parse(execFileSync('/usr/bin/python3', [readWorkbook, file], { encoding: 'utf8' }));
    assert.equal(book.title, 'Facturas');
    assert.deepEqual(book.rows.slice(1).map((r) => r[3].value), ['101']);  // only the project "Obra Peñíscola"
    assert.equal(book.rows[1][12].value, 1234.5);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await page.close();
});
