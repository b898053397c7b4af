import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, screenshotPath } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const bank = (name) => join(here, '..', 'fixtures', 'bank', name);
// The template that the import test reads this same statement with.
const expectedTemplate = JSON.parse(readFileSync(bank('english_bank_template.json'), 'utf8'));


const env = useFenra();

const templates = async () => (await (await fetch(`${env.fenra.url}/api/bank-templates`)).json()).templates;
const itemNames = (page) => page.locator('.bt-item .bt-item-title strong').allInnerTexts();
const defaultNames = (page) => page.locator('.bt-item:has(.bt-default-badge) .bt-item-title strong').allInnerTexts();

async function chooseSample(page, file) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/bank-templates/detect'));
  await page.setInputFiles('#bt-sample', file);
  await answered;
  // The field is given back once the answer is shown.
  await page.waitForSelector('#bt-sample:not([disabled])');
}

test('a template is built from a sample on the settings page, edited, made default and deleted', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(env.fenra.url + '/settings/');
  await page.waitForSelector('#bt-empty:not([hidden])');

  // The sample's first rows as a grid; auto-detection found the heading row and three columns.
  await page.click('#bt-new');
  await chooseSample(page, bank('english_bank.csv'));
  assert.equal(await page.locator('#bt-grid tbody tr').count(), 6);
  assert.equal(await page.getAttribute('#bt-grid tr[data-row="1"] .bt-pick', 'aria-pressed'), 'true');
  assert.equal(await page.inputValue('#bt-grid select[data-column="1"]'), 'value_date');
  assert.equal(await page.inputValue('#bt-grid select[data-column="3"]'), 'amount');
  assert.deepEqual(await page.locator('#bt-required li.is-missing').allInnerTexts(),
    ['Description/Reason: not chosen yet']);
  assert.equal(await page.inputValue('#bt-name'), 'english bank');

  // Saving too early is refused beside the grid, in words.
  await page.click('#bt-save');
  assert.equal(await page.locator('#bt-mapping-error').innerText(), 'Choose a column for: Description/Reason.');

  // Another heading row can be clicked, and the right one again; then the columns are chosen.
  await page.click('#bt-grid tr[data-row="0"] td >> nth=1');
  assert.equal(await page.getAttribute('#bt-grid tr[data-row="0"] .bt-pick', 'aria-pressed'), 'true');
  await page.click('#bt-grid tr[data-row="1"] .bt-pick');
  assert.equal(await page.getAttribute('#bt-grid tr[data-row="1"]', 'class'), 'is-heading');
  await page.selectOption('#bt-grid select[data-column="0"]', 'transaction_date');
  await page.selectOption('#bt-grid select[data-column="2"]', 'reason');
  assert.equal(await page.locator('#bt-required li.is-missing').count(), 0);
  await page.fill('#bt-name', 'English bank CSV');
  await page.fill('#bt-description', 'Current account export');
  // Not even the first template is made the default unasked: a default is chosen for every statement dropped.
  assert.equal(await page.isChecked('#bt-default'), false);
  for (const [width, height] of [[1440, 900], [390, 844]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshotPath(`bank-templates-${width}`), fullPage: true });
    // The sticky top bar would cover part of the section in a picture of the section alone.
    await page.evaluate(() => { document.querySelector('.topbar').style.position = 'static'; });
    await page.locator('#group-templates').screenshot({ path: screenshotPath(`bank-templates-editor-${width}`) });
    await page.evaluate(() => { document.querySelector('.topbar').style.position = ''; });
  }
  await page.setViewportSize({ width: 1440, height: 900 });

  await page.click('#bt-save');
  await page.waitForSelector('#bt-editor', { state: 'hidden' });
  assert.equal(await page.locator('#bt-list-status').innerText(), 'Template "English bank CSV" saved.');
  assert.deepEqual(await defaultNames(page), []);
  const [saved] = await templates();
  assert.equal(saved.name, expectedTemplate.name);
  assert.equal(saved.header_row, expectedTemplate.header_row);
  assert.deepEqual(saved.column_mapping, expectedTemplate.column_mapping);
  assert.deepEqual(saved.original_headers, expectedTemplate.original_headers);
  assert.equal(saved.description, 'Current account export');

  // The same name again is refused beside the name field.
  await page.click('#bt-new');
  await chooseSample(page, bank('movimientos_1252.csv'));
  assert.deepEqual(await page.locator('#bt-grid tbody tr[data-row="2"] td').allInnerTexts(),
    ['Fecha', 'Fecha valor', 'Concepto', 'Movimiento', 'Importe', 'Divisa', 'Disponible', 'Observaciones']);
  assert.equal(await page.locator('#bt-required li.is-missing').count(), 0);
  assert.equal(await page.isChecked('#bt-default'), false);
  await page.fill('#bt-name', 'English bank CSV');
  await page.click('#bt-save');
  await page.waitForSelector('#bt-name-error:not([hidden])');
  assert.equal(await page.locator('#bt-name-error').innerText(), 'Template "English bank CSV" already exists.');
  assert.equal(await page.getAttribute('#bt-name', 'aria-invalid'), 'true');
  await page.locator('#bt-editor').screenshot({ path: screenshotPath('bank-templates-name-taken') });
  await page.fill('#bt-name', 'Caja 1252');
  await page.click('#bt-save');
  await page.waitForSelector('#bt-editor', { state: 'hidden' });
  assert.deepEqual(await itemNames(page), ['Caja 1252', 'English bank CSV']);

  // A sample that is no statement: the reason beside the file field.
  await page.click('#bt-new');
  await page.setInputFiles('#bt-sample', { name: 'extracto.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF') });
  await page.waitForSelector('#bt-sample-error:not([hidden])');
  assert.equal(await page.locator('#bt-sample-error').innerText(), 'Supported formats: .xlsx, .xls, .csv');
  await page.click('#bt-cancel');

  // Edit keeps the columns without a new sample; the default moves with "Make default".
  await page.click('.bt-item:has-text("Caja 1252") >> text=Edit');
  assert.equal(await page.inputValue('#bt-grid select[data-column="4"]'), 'amount');
  await page.fill('#bt-description', 'Savings, semicolon export');
  await page.click('#bt-save');
  await page.waitForSelector('#bt-editor', { state: 'hidden' });
  assert.equal(await page.locator('.bt-item:has-text("Caja 1252") .bt-item-description').innerText(),
    'Savings, semicolon export');
  await page.click('.bt-item:has-text("Caja 1252") >> text=Make default');
  await page.waitForFunction(() => document.querySelector('#bt-list-status').textContent.includes('now the default'));
  assert.deepEqual(await defaultNames(page), ['Caja 1252']);

  // Delete asks first; cancelling keeps the template.
  await page.click('.bt-item:has-text("Caja 1252") >> text=Delete');
  await page.click('#bt-delete-dialog button[value="cancel"]');
  assert.deepEqual(await itemNames(page), ['Caja 1252', 'English bank CSV']);
  await page.click('.bt-item:has-text("Caja 1252") >> text=Delete');
  await page.click('#bt-delete-confirm');
  await page.waitForFunction(() => document.querySelectorAll('.bt-item').length === 1);
  assert.deepEqual(await itemNames(page), ['English bank CSV']);
  assert.deepEqual(await defaultNames(page), []);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: screenshotPath('bank-templates-list'), fullPage: true });

  assert.deepEqual((await templates()).map((t) => t.name), ['English bank CSV']);

  // The import page offers the template, and a statement of that bank is read with it.
  await page.goto(env.fenra.url + '/import/');
  await page.selectOption('#template-select', { label: 'English bank CSV' });
  await page.setInputFiles('#file-input', bank('english_bank.csv'));
  await page.waitForSelector('#upload-list > li[data-phase="done"]');
  assert.equal(await page.locator('#upload-list > li').getAttribute('data-status'), 'ok');
  assert.equal(await page.locator('#upload-list > li .item-message').innerText(),
    '4 movements imported, 0 duplicates skipped.');
  await page.close();
});

test('a template of debit and credit columns shows the sample as stored and imports a statement', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(env.fenra.url + '/settings/');
  await page.waitForSelector('#bt-list');
  await page.click('#bt-new');
  await chooseSample(page, bank('paid_out_paid_in.csv'));
  await page.click('#bt-grid tr[data-row="1"] .bt-pick');
  await page.selectOption('#bt-grid select[data-column="0"]', 'value_date');
  await page.selectOption('#bt-grid select[data-column="1"]', 'reason');
  // Split amounts stand for the amount: the required list asks for both halves until both are chosen.
  await page.selectOption('#bt-grid select[data-column="2"]', 'debit');
  assert.deepEqual(await page.locator('#bt-required li.is-missing').allInnerTexts(),
    ['Credit (money in): not chosen yet']);
  await page.selectOption('#bt-grid select[data-column="3"]', 'credit');
  assert.equal(await page.locator('#bt-required li.is-missing').count(), 0);
  // A charge written positive is no choice beside split amounts.
  assert.equal(await page.isDisabled('#bt-inverted'), true);

  // The sample's lines as the template will store them: money out negative.
  await page.waitForFunction(() => document.querySelectorAll('#bt-stored-table tbody tr').length === 3);
  const cells = await page.locator('#bt-stored-table tbody tr').evaluateAll(
    (rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
  assert.deepEqual(cells, [
    ['3', '2024-05-02', '-450.10', 'Office rent May'],
    ['4', '2024-05-03', '1200.00', 'Customer payment 118'],
    ['5', '2024-05-06', '-9.99', 'Card fee'],
  ]);
  // The options are reached from the keyboard one after the other.
  await page.focus('#bt-date-order');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'bt-decimal-mark');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'bt-no-heading');
  await page.selectOption('#bt-date-order', 'day_first');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.evaluate(() => { document.querySelector('.topbar').style.position = 'static'; });
  await page.locator('#bt-editor').screenshot({ path: screenshotPath('bank-templates-options-1440') });
  await page.evaluate(() => { document.querySelector('.topbar').style.position = ''; });

  await page.fill('#bt-name', 'Paid out and in');
  await page.click('#bt-save');
  await page.waitForSelector('#bt-editor', { state: 'hidden' });
  const saved = (await templates()).find((t) => t.name === 'Paid out and in');
  assert.deepEqual(saved.options, { debit_column: 2, credit_column: 3, date_order: 'day_first' });
  assert.deepEqual(saved.column_mapping, { 0: 'value_date', 1: 'reason', 2: '', 3: '', 4: '' });
  assert.match(await page.locator('.bt-item:has-text("Paid out and in") .bt-item-meta').innerText(),
    /debit and credit columns/);

  // Editing shows the split columns again. (The button by its exact text: "credit" holds "edit".)
  await page.click('.bt-item:has-text("Paid out and in") >> button:text-is("Edit")');
  await page.waitForSelector('#bt-editor', { state: 'visible' });
  assert.equal(await page.inputValue('#bt-grid select[data-column="2"]'), 'debit');
  assert.equal(await page.inputValue('#bt-date-order'), 'day_first');
  await page.click('#bt-cancel');

  await page.goto(env.fenra.url + '/import/');
  await page.selectOption('#template-select', { label: 'Paid out and in' });
  await page.setInputFiles('#file-input', bank('paid_out_paid_in.csv'));
  await page.waitForSelector('#upload-list > li[data-phase="done"]');
  assert.equal(await page.locator('#upload-list > li').getAttribute('data-status'), 'ok');
  assert.equal(await page.locator('#upload-list > li .item-message').innerText(),
    '3 movements imported, 0 duplicates skipped.');
  await page.close();
});
