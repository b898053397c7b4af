import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { useFenra, screenshotPath } from './support.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// A few invoices, one of them waiting for a look with a field to check, so that the review marks,
// the badges and the bulk controls are all on the pages checked.
function seed(fenra) {
  fenra.sql(`
    INSERT INTO invoices (pdf_number, company_name, invoice_number, vat_number, invoice_date, due_date, amount_excl_vat,
      vat_amount, total_amount, validated)
    VALUES (1, 'Talleres Mora S.L.', 'F-2024-001', 'B12345678', '2024-03-01', '2024-03-31', 1000, 210, 1210, 1),
           (2, 'Papelería Sol', 'A-77', 'B87654321', '2024-04-02', '2099-01-01', 300, 63, 363, 0);
    INSERT INTO invoices (pdf_number, company_name, invoice_date, extraction_source, extraction_notes)
    VALUES (3, 'Luz del Norte', '2024-05-05', 'heuristic', '{"low_confidence_fields":["total_amount"],"ocr_used":true}');`);
}

const env = useFenra(seed);

// Serious and critical findings only: a minor or moderate one is a matter of taste the checker
// cannot judge on its own.
async function seriousFindings(page) {
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('\n  ')}`);
}

test('every page passes the accessibility checker at desktop and phone widths', async () => {
  const id = env.fenra.sql('SELECT id FROM invoices WHERE pdf_number = 3;').trim();
  const pages = [
    ['dashboard', '/'],
    ['dashboard-overdue', '/?payment=overdue'],
    ['editor', `/invoices/${id}`],
    ['review', '/review/'],
    ['import', '/import/'],
    ['movements', '/bank/'],
    ['reports', '/reports/?year=2024'],
    ['settings', '/settings/'],
    ['not-found', '/no-such-page'],
  ];
  for (const [width, height] of [[1440, 1000], [390, 844]]) {
    const page = await env.browser.newPage({ viewport: { width, height } });
    for (const [name, path] of pages) {
      await page.goto(`${env.fenra.url}${path}`);
      await page.waitForLoadState('networkidle');
      const findings = await seriousFindings(page);
      assert.deepEqual(findings, [], `${name} at ${width} px:\n${findings.join('\n')}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name} is ${overflow}px wider than ${width} px`);
      await page.screenshot({ path: screenshotPath(`every-page-${name}-${width}`), fullPage: true });
    }
    await page.close();
  }
});

test('on a phone the top bar folds its links into a menu that the keyboard opens and closes', async () => {
  const page = await env.browser.newPage({ viewport: { width: 390, height: 844 } });
  await page.goto(`${env.fenra.url}/reports/`);
  const menu = page.getByRole('button', { name: 'Menu' });
  const settings = page.locator('.mainnav').getByRole('link', { name: 'Settings' });
  assert.equal(await settings.isVisible(), false);
  await menu.focus();
  await page.keyboard.press('Enter');
  assert.equal(await menu.getAttribute('aria-expanded'), 'true');
  await settings.waitFor({ state: 'visible' });
  await page.screenshot({ path: screenshotPath('menu-open-390') });
  await page.keyboard.press('Escape');
  assert.equal(await menu.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-toggle');
  await menu.click();
  await settings.click();
  await page.waitForURL(`${env.fenra.url}/settings/`);
  await page.close();
});
