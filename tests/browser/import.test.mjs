import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, screenshotPath, dropFiles } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const pdfFixture = (name) => readFileSync(join(here, '..', 'fixtures', 'pdf', name));

const env = useFenra();

test('PDFs and a statement dropped on the import page each get a result line, and the invoices reach the dashboard', async () => {
  const storage = join(env.fenra.home, 'Facturas');
  mkdirSync(storage, { recursive: true });
  env.fenra.sql(`INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${storage}')
             ON CONFLICT(key) DO UPDATE SET value = excluded.value;`);

  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(env.fenra.url + '/');
  await page.click('nav >> text=Import & Bank');
  await page.waitForURL(/\/import\/$/);
  assert.equal(await page.locator('#storage-warning').count(), 0);
  assert.deepEqual(await page.locator('[data-count]').allInnerTexts(), ['0', '0', '0', '0', '0', '0']);
  await page.screenshot({ path: screenshotPath('import-empty-1440'), fullPage: true });

  // A movement stored meanwhile shows in the counts once the uploads are done.
  env.fenra.sql(`INSERT INTO bank_transactions (amount, original_amount, reason, match_status, currency, created_at)
             VALUES ('12.10', '-12.10', 'Recibo', 'unmatched', 'EUR', '2024-03-01 00:00:00');`);

  // Every line records the phases it went through.
  await page.evaluate(() => {
    window.phases = {};
    new MutationObserver((records) => {
      for (const r of records) {
        const li = r.target;
        if (r.attributeName !== 'data-phase' || !li.dataset.phase) continue;
        const name = li.querySelector('.item-name').textContent;
        const seen = (window.phases[name] ||= []);
        if (seen[seen.length - 1] !== li.dataset.phase) seen.push(li.dataset.phase);
      }
    }).observe(document.getElementById('upload-list'), { attributes: true, subtree: true, attributeFilter: ['data-phase'] });
  });

  await dropFiles(page, [
    { name: 'Factura_Acme.pdf', type: 'application/pdf', bytes: pdfFixture('digital_invoice.pdf') },
    { name: 'Escaneo_Acme.pdf', type: 'application/pdf', bytes: pdfFixture('scanned_invoice.pdf') },
    { name: 'extracto_marzo.csv', type: 'text/csv', bytes: Buffer.from('Fecha,Concepto,Importe\n05/03/2024,Recibo,-12.10\n') },
  ]);
  const lines = page.locator('#upload-list > li');
  await page.waitForFunction(() => document.querySelectorAll('#upload-list > li[data-phase="done"]').length === 3,
    null, { timeout: 120000 });
  assert.equal(await lines.count(), 3);

  const digital = lines.nth(0);
  assert.equal(await digital.getAttribute('data-status'), 'ok');
  assert.equal(await digital.locator('.item-state').innerText(), 'Done');
  assert.equal(await digital.locator('.fact-number').innerText(), '#1');
  assert.equal(await digital.locator('.fact-company').innerText(), 'ACME SUMINISTROS S.L.');
  assert.equal(await digital.locator('.fact-total').innerText(), '1,210.00 €');
  // The supplier's one labelled CIF is sure: nothing is left to review.
  assert.deepEqual(await digital.locator('.result-review .badge').allInnerTexts(), []);

  const scan = lines.nth(1);
  assert.equal(await scan.getAttribute('data-status'), 'ok');
  assert.equal(await scan.locator('.fact-number').innerText(), '#2');
  assert.equal(await scan.locator('.badge-ocr').innerText(), 'Made searchable');

  // Each PDF line links to its invoice in the editor.
  const ids = env.fenra.sql('SELECT id FROM invoices ORDER BY pdf_number;').trim().split('\n');
  assert.equal(await digital.locator('a.editor-link').getAttribute('href'), `/invoices/${ids[0]}`);
  assert.equal(await scan.locator('a.editor-link').getAttribute('href'), `/invoices/${ids[1]}`);

  // The statement's line shows what became of it.
  const statement = lines.nth(2);
  assert.equal(await statement.locator('.kind-tag').innerText(), 'STATEMENT');
  assert.equal(await statement.getAttribute('data-status'), 'ok');
  assert.equal(await statement.locator('.item-message').innerText(), '1 movement imported, 0 duplicates skipped.');

  // The scan was read after its upload, as its line showed.
  const phases = await page.evaluate(() => window.phases);
  assert.deepEqual(phases['Escaneo_Acme.pdf'].slice(-3), ['uploading', 'reading', 'done']);
  // The counts hold the statement's movement and the one stored meanwhile.
  await page.waitForFunction(() => document.querySelector('[data-count="bank_count"]').textContent === '2');
  assert.equal(await page.locator('#results-summary').innerText(), '3 of 3 done');

  await page.screenshot({ path: screenshotPath('import-results-1440'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: screenshotPath('import-results-390'), fullPage: true });
  // A long archive path wraps inside its line instead of widening the page.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
  await page.setViewportSize({ width: 1440, height: 900 });

  // The dashboard lists both invoices with their labels.
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  const rows = page.locator('#register tbody tr');
  assert.equal(await rows.count(), 2);
  const byNumber = async (n) => page.locator('#register tbody tr', { has: page.locator(`td.mono >> text="${n}"`) });
  const first = await byNumber(1);
  assert.equal(await first.locator('td.company').innerText(), 'ACME SUMINISTROS S.L.');
  assert.deepEqual(await first.locator('.badge').allInnerTexts(),
    ['Missing: Project, Base Amount, VAT Amount']);
  const second = await byNumber(2);
  const labels = await second.locator('.badge').allInnerTexts();
  assert.ok(labels.includes('OCR'), labels.join(' | '));
  await page.close();
});

test('the import page fits a phone screen before anything is dropped', async () => {
  const page = await env.browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.goto(env.fenra.url + '/import/');
  // Nothing of the page's own content runs past the right edge.
  const overflowing = await page.evaluate(() => [...document.querySelectorAll('main.content *')]
    .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5 && el.offsetParent !== null)
    .map((el) => el.id || el.className || el.tagName));
  assert.deepEqual(overflowing, []);
  await page.screenshot({ path: screenshotPath('import-empty-390'), fullPage: true });
  await page.close();
});
