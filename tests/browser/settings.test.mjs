import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { useFenra, screenshotPath, installedProgram } from './support.mjs';

// The installed program's folder is its application root, where the debug box keeps its flag file.
const flagFile = () => join(dirname(installedProgram()), 'debug_mode.flag');

const env = useFenra();

after(() => {
  rmSync(flagFile(), { force: true });
});

const noticeTexts = (page, category) => page.locator(`.notice-${category} span`).allInnerTexts();

// Clicks and waits for the page that the post redirects to. The address stays "/settings/"
// throughout, so only the navigation itself tells the new page from the old one.
async function clickAndWaitForPage(page, selector) {
  const navigated = page.waitForEvent('framenavigated', (frame) => frame === page.mainFrame());
  await page.click(selector);
  await navigated;
  await page.waitForLoadState('load');
  assert.match(page.url(), /\/settings\/$/);
}

const save = (page) => clickAndWaitForPage(page, '#save-settings');

test('settings are saved, refused values are shown beside their fields, the debug box keeps its file', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(env.fenra.url + '/settings/');
  assert.equal(await page.inputValue('#next_pdf_id'), '1');
  assert.equal(await page.inputValue('#match_ambiguous_threshold'), '0.30');
  assert.equal(await page.isChecked('#use_pdf_id'), true);
  assert.equal(await page.isChecked('#debug_mode'), false);
  await page.screenshot({ path: screenshotPath('settings-fresh'), fullPage: true });

  const storage = join(env.fenra.home, 'invoices', 'pdf');
  await page.fill('#pdf_storage_folder', storage);
  await page.fill('#next_pdf_id', '+0_12');
  await page.fill('#ignore_vat_list', ' b12345678 ,, esb7654321 ,');
  await page.fill('#own_company_names', ' Mi  Empresa, S.L. ;; Mi Empresa ;');
  await page.fill('#match_amount_tolerance', 'abc');
  await page.fill('#match_date_window', '30.0');
  await page.check('#match_manual_only');
  assert.equal(await page.isVisible('#unsaved-note'), true);
  await save(page);

  assert.deepEqual(await noticeTexts(page, 'error'), ['Invalid value for match_amount_tolerance: abc']);
  assert.deepEqual(await noticeTexts(page, 'success'), []);
  // The refusal sits under the field that caused it, which shows what was typed, is marked beside
  // its label, says what is still stored and has the focus.
  assert.equal(await page.locator('#match_amount_tolerance-error').innerText(),
    'Invalid value for match_amount_tolerance: abc');
  assert.equal(await page.getAttribute('#match_amount_tolerance', 'aria-invalid'), 'true');
  assert.equal(await page.inputValue('#match_amount_tolerance'), 'abc');
  assert.equal(await page.locator('label[for=match_amount_tolerance] .field-flag').innerText(), 'Not saved');
  assert.match(await page.locator('#match_amount_tolerance-kept').innerText(), /^Still stored: 0\.05\./);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'match_amount_tolerance');
  assert.equal(env.fenra.sql("SELECT COUNT(*) FROM app_settings WHERE key = 'match_amount_tolerance';").trim(), '0');
  // Everything else of the same form was stored.
  assert.equal(await page.inputValue('#pdf_storage_folder'), storage);
  assert.equal(existsSync(storage), true);
  assert.equal(await page.inputValue('#next_pdf_id'), '12');
  assert.equal(await page.inputValue('#ignore_vat_list'), 'B12345678,ESB7654321');
  assert.deepEqual(await page.locator('#vat-chips .chip').allInnerTexts(), ['B12345678', 'ESB7654321']);
  // Names keep their commas and case; blanks are collapsed, empty pieces dropped.
  assert.equal(await page.inputValue('#own_company_names'), 'Mi Empresa, S.L.; Mi Empresa');
  assert.deepEqual(await page.locator('#own-name-chips .chip').allInnerTexts(), ['Mi Empresa, S.L.', 'Mi Empresa']);
  assert.equal(await page.inputValue('#match_date_window'), '30.0');
  assert.equal(await page.isChecked('#match_manual_only'), true);
  await page.screenshot({ path: screenshotPath('settings-error'), fullPage: true });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: screenshotPath('settings-error-top') });

  // Defaults can be filled in; the value is corrected and the debug box ticked.
  await page.click('#match-defaults');
  assert.equal(await page.inputValue('#match_date_window'), '60');
  assert.equal(await page.isChecked('#match_manual_only'), false);
  await page.fill('#match_amount_tolerance', '0.10');
  await page.check('#debug_mode');
  await save(page);
  assert.deepEqual(await noticeTexts(page, 'success'), ['Settings saved.']);
  assert.equal(await page.locator('.field-error').count(), 0);
  assert.equal(await page.inputValue('#match_amount_tolerance'), '0.10');
  assert.equal(readFileSync(flagFile(), 'utf8'), '1');
  assert.equal(await page.isChecked('#debug_mode'), true);
  assert.equal(env.fenra.sql("SELECT value FROM app_settings WHERE key = 'match_date_window';").trim(), '60');

  await page.uncheck('#debug_mode');
  await save(page);
  assert.equal(existsSync(flagFile()), false);
  await page.close();
});

test('the reset asks first, then empties invoices and movements and keeps settings and templates', async () => {
  env.fenra.sql(`
    INSERT INTO invoices (pdf_number, company_name, total_amount) VALUES (5, 'Acme', 1210);
    INSERT INTO bank_transactions (value_date, reason, amount, original_amount) VALUES ('2024-02-01', 'PAGO', 1210, -1210);
    INSERT INTO bank_templates (name, column_mapping, header_row, is_default) VALUES ('Banco Uno', '{"0": "amount"}', 0, 1);
    INSERT OR REPLACE INTO app_settings (key, value) VALUES ('next_pdf_id', '88');
  `);
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(env.fenra.url + '/settings/');

  // Cancelling changes nothing.
  await page.click('#reset-button');
  assert.equal(await page.isVisible('#reset-dialog'), true);
  await page.screenshot({ path: screenshotPath('settings-reset-dialog') });
  await page.click('#reset-cancel');
  assert.equal(await page.isVisible('#reset-dialog'), false);
  assert.equal(env.fenra.sql('SELECT COUNT(*) FROM invoices;').trim(), '1');

  await page.click('#reset-button');
  await clickAndWaitForPage(page, '#reset-confirm');
  const warning = await noticeTexts(page, 'warning');
  assert.equal(warning.length, 1);
  assert.match(warning[0], /^Database reset\. .*preserved.* Please re-import your data files\.$/);
  assert.equal(env.fenra.sql('SELECT COUNT(*) FROM invoices;').trim(), '0');
  assert.equal(env.fenra.sql('SELECT COUNT(*) FROM bank_transactions;').trim(), '0');
  assert.equal(env.fenra.sql('SELECT id, name, is_default FROM bank_templates;').trim(), '1|Banco Uno|1');
  assert.equal(await page.inputValue('#next_pdf_id'), '88');
  assert.equal(await page.inputValue('#match_amount_tolerance'), '0.10');
  await page.screenshot({ path: screenshotPath('settings-after-reset'), fullPage: true });
  await page.close();
});
