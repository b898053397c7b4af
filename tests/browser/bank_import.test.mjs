import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { useFenra, screenshotPath, dropFiles } from './support.mjs';

// A template of another bank is the default, as a user who made one template for their other
// account would leave it; the storage folder is set.
const env = useFenra(async (fenra) => {
  const storage = join(fenra.home, 'Facturas');
  mkdirSync(storage, { recursive: true });
  fenra.sql(`INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${storage}');
    INSERT INTO bank_templates (name, description, column_mapping, original_headers, header_row, is_default, created_at)
    VALUES ('Otro banco', '', '{"0": "reason", "1": "value_date", "2": "amount"}',
            '["Concepto", "F. Valor", "Importe"]', 0, 1, '2024-01-01 00:00:00');`);
});

const statement = Buffer.from([
  'Fecha;Concepto;Importe',
  '01/03/2024;Recibo luz;-40,10',
  '04/03/2024;Transferencia Acme;1.250,00',
  '05/03/2024;Comisi\u00f3n;-1,005',
  'Saldo final;;1.208,90',
  '',
].join('\n'));

const counts = (page) => page.locator('[data-count]').allInnerTexts();

test('a statement read with another bank\'s template waits for a choice, shows its doubtful values, and can be deleted again', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${env.fenra.url}/import/`);
  await page.waitForSelector('#statement-list[aria-busy="false"]');
  assert.equal(await page.locator('#statement-list').innerText(), 'No statement has been imported yet.');
  // The default template is chosen for the drop.
  assert.equal(await page.inputValue('#template-select'), '1');

  await dropFiles(page, [{ name: 'extracto.csv', type: 'text/csv', bytes: statement }]);
  const line = page.locator('#upload-list > li').first();
  await page.waitForSelector('#upload-list > li[data-phase="done"]');
  assert.equal(await line.getAttribute('data-status'), 'warning');
  assert.equal(await line.locator('.item-state').innerText(), 'Template to confirm');
  assert.equal(await line.locator('.item-message').innerText(),
    'Nothing was imported: the headings of this file are not those of the template "Otro banco".');
  assert.equal(await line.locator('.mismatch-expected').innerText(), 'Concepto · F. Valor · Importe');
  assert.equal(await line.locator('.mismatch-found').innerText(), 'Fecha · Concepto · Importe');
  assert.deepEqual(await counts(page), ['0', '0', '0', '0', '0', '0']);
  await page.screenshot({ path: screenshotPath('bank-import-template-mismatch-1440'), fullPage: true });

  // Read by its own headings instead: the same line shows what became of it.
  await line.locator('button[data-action="automatic"]').click();
  await page.waitForSelector('#upload-list > li[data-phase="done"] .bank-result:not(:has(.template-mismatch))');
  assert.equal(await line.locator('.item-message').first().innerText(), '3 movements imported, 0 duplicates skipped.');
  assert.equal(await line.getAttribute('data-status'), 'warning');
  assert.equal(await line.locator('.bank-warnings-title').innerText(), '1 value to check:');
  assert.deepEqual(await line.locator('.bank-warnings li').allInnerTexts(),
    ['Row 4, Importe: "-1,005" has more than two decimals; it was stored rounded to -1.01.']);
  assert.deepEqual(await line.locator('.bank-notes li').allInnerTexts(),
    ['Row 5: "Saldo final" (1208.90) is a total or balance line, not a movement; it was not imported.']);
  const archived = await line.locator('.item-detail .mono').innerText();
  assert.match(archived, /bank_extracto\.csv$/);
  await page.waitForFunction(() => document.querySelector('[data-count="bank_count"]').textContent === '3');

  // The statement is listed; deleting it asks first, and cancelling keeps it.
  const row = page.locator('#statement-list tr[data-batch="extracto.csv"]');
  await row.waitFor();
  assert.deepEqual((await row.locator('td').allInnerTexts()).slice(0, 3), ['extracto.csv', '2024-03-01 – 2024-03-05', '3']);
  await page.screenshot({ path: screenshotPath('bank-import-results-1440'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: screenshotPath('bank-import-results-390'), fullPage: true });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
  await page.setViewportSize({ width: 1440, height: 900 });

  await row.locator('button.statement-delete').click();
  assert.equal(await page.locator('#statement-delete-text').innerText(),
    'The 3 movements imported from "extracto.csv" (2024-03-01 – 2024-03-05) will be deleted.');
  await page.click('#statement-delete-dialog button[value="cancel"]');
  assert.equal(await row.count(), 1);

  await row.locator('button.statement-delete').click();
  await page.click('#statement-delete-confirm');
  await page.waitForSelector('#statements-answer:not([hidden])');
  assert.equal(await page.locator('#statements-answer').innerText(),
    'The statement "extracto.csv" was deleted: 3 movements removed. Its archived copy, if any, stays in the storage folder.');
  await page.waitForFunction(() => document.querySelector('#statement-list').textContent.includes('No statement'));
  await page.waitForFunction(() => document.querySelector('[data-count="bank_count"]').textContent === '0');
  assert.ok(existsSync(archived));
  assert.equal(readFileSync(archived, 'utf8'), statement.toString('utf8'));

  // Imported again with the template confirmed: the other bank's columns, as the user asked, and
  // an archive copy of its own beside the first.
  await dropFiles(page, [{ name: 'extracto.csv', type: 'text/csv', bytes: statement }]);
  const again = page.locator('#upload-list > li').nth(1);
  await page.waitForSelector('#upload-list > li:nth-child(2)[data-phase="done"] .template-mismatch');
  await again.locator('button[data-action="confirm-template"]').click();
  await page.waitForSelector('#upload-list > li:nth-child(2)[data-phase="done"] .bank-result:not(:has(.template-mismatch))');
  assert.match(await again.locator('.item-message').first().innerText(), /^\d+ movements? imported/);
  const folder = join(archived, '..');
  assert.deepEqual(readdirSync(folder).sort(), ['bank_extracto (2).csv', 'bank_extracto.csv']);
  await page.close();
});

// A Norma 43 file, named as a bank names it, goes straight in: no template to confirm, no preview.
test('a Norma 43 statement goes straight in, whatever its name', async () => {
  const record = (fields) => fields.join('').padEnd(80, ' ');
  const n43 = Buffer.from([
    record(['11', '0182', '0123', '0012345678', '240401', '240430', '2', '00000000100000', '978', '3', 'ACME SL']),
    record(['22', '    ', '0123', '240405', '240405', '03', '000', '1', '00000000004010', '0000000000', '000000000000', 'RECIBO AGUA']),
    record(['22', '    ', '0123', '240408', '240409', '04', '000', '2', '00000000030000', '0000000000', '000000000000', 'TRANSF CLIENTE']),
    record(['33', '0182', '0123', '0012345678', '00001', '00000000004010', '00001', '00000000030000', '2', '00000000125990', '978']),
    record(['88', '999999999999999999', '000005']),
    '',
  ].join('\r\n'), 'latin1');
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${env.fenra.url}/import/`);
  const before = Number(await page.locator('[data-count="bank_count"]').innerText());
  await dropFiles(page, [{ name: 'C43_ABRIL.TXT', type: 'text/plain', bytes: n43 }]);
  const line = page.locator('#upload-list > li').last();
  await page.waitForSelector('#upload-list > li:last-child[data-phase="done"]');
  assert.equal(await line.getAttribute('data-status'), 'ok');
  assert.equal(await line.locator('.kind-tag').innerText(), 'STATEMENT');
  assert.equal(await line.locator('.item-message').first().innerText(), '2 movements imported, 0 duplicates skipped.');
  assert.ok((await line.locator('.bank-notes li').allInnerTexts()).includes('Read as a Norma 43 file.'));
  await page.waitForFunction((n) => document.querySelector('[data-count="bank_count"]').textContent === String(n), before + 2);
  await page.screenshot({ path: screenshotPath('bank-import-norma43-1440'), fullPage: true });
  await page.close();
});

// A bank's export in another language is read by its own headings and goes straight in; one
// without a heading row is read by what its columns hold, and nothing is stored until the user
// has seen how it was read. Confirmed, the same line shows what was imported.
test('a statement whose layout was guessed is previewed, confirmed and stored', async () => {
  const german = Buffer.from([
    'Kontoauszug;DE12 5001 0517 0648 4898 90',
    '',
    'Buchungstag;Wertstellung;Verwendungszweck;Betrag (EUR)',
    '02.04.2024;02.04.2024;Miete April;-850,00',
    '15.04.2024;16.04.2024;Gutschrift Kunde 4711;1.234,56',
    '30.04.2024;30.04.2024;Kontoführung;-4,90',
    '',
  ].join('\n'), 'utf8');
  const headless = Buffer.from([
    '03.05.2024;Miete Mai;-850,00',
    '15.05.2024;Gutschrift Kunde 4712;1.234,56',
    '31.05.2024;Kontoführung;-4,90',
    '',
  ].join('\n'), 'utf8');
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${env.fenra.url}/import/`);
  // Read by its headings, not by the default template of another bank.
  await page.selectOption('#template-select', '');
  const before = Number(await page.locator('[data-count="bank_count"]').innerText());
  await dropFiles(page, [{ name: 'umsaetze_april.csv', type: 'text/csv', bytes: german }]);
  const first = page.locator('#upload-list > li').last();
  await page.waitForSelector('#upload-list > li:last-child[data-phase="done"]');
  assert.equal(await first.getAttribute('data-status'), 'ok');
  assert.equal(await first.locator('.item-message').first().innerText(), '3 movements imported, 0 duplicates skipped.');
  const april = env.fenra.sql("SELECT value_date, transaction_date, original_amount, reason FROM bank_transactions WHERE import_batch = 'umsaetze_april.csv' ORDER BY id;").trim().split('\n');
  assert.deepEqual(april, ['2024-04-02|2024-04-02|-85000|Miete April', '2024-04-16|2024-04-15|123456|Gutschrift Kunde 4711',
    '2024-04-30|2024-04-30|-490|Kontoführung']);

  await dropFiles(page, [{ name: 'umsaetze_mai.csv', type: 'text/csv', bytes: headless }]);
  const line = page.locator('#upload-list > li').last();
  await page.waitForSelector('#upload-list > li:last-child[data-phase="done"] .layout-preview');
  assert.equal(await line.getAttribute('data-status'), 'preview');
  assert.equal(await line.locator('.item-state').innerText(), 'To confirm');
  assert.ok((await line.locator('.layout-doubts li').allInnerTexts()).some((t) => /heading row/i.test(t)));
  const rows = await line.locator('.layout-lines tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  assert.equal(rows.length, 3);
  assert.deepEqual(rows.map((r) => r[3]), ['Miete Mai', 'Gutschrift Kunde 4712', 'Kontoführung']);
  assert.match(rows[1][2], /1[.,\u202f\u00a0]?234[.,]56/);
  await page.waitForFunction((n) => document.querySelector('[data-count="bank_count"]').textContent === String(n), before + 3);
  assert.equal(env.fenra.sql("SELECT COUNT(*) FROM bank_transactions WHERE import_batch = 'umsaetze_mai.csv';").trim(), '0');
  await page.screenshot({ path: screenshotPath('bank-import-layout-preview-1440'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
  await page.screenshot({ path: screenshotPath('bank-import-layout-preview-390'), fullPage: true });
  await page.setViewportSize({ width: 1440, height: 900 });

  await line.locator('button[data-action="confirm-layout"]').click();
  await page.waitForSelector('#upload-list > li:last-child[data-phase="done"] .bank-result:not(.layout-preview)');
  assert.equal(await line.locator('.item-message').first().innerText(), '3 movements imported, 0 duplicates skipped.');
  await page.waitForFunction((n) => document.querySelector('[data-count="bank_count"]').textContent === String(n), before + 6);
  const may = env.fenra.sql("SELECT value_date, original_amount, reason FROM bank_transactions WHERE import_batch = 'umsaetze_mai.csv' ORDER BY id;").trim().split('\n');
  assert.deepEqual(may, ['2024-05-03|-85000|Miete Mai', '2024-05-15|123456|Gutschrift Kunde 4712', '2024-05-31|-490|Kontoführung']);
  await page.close();
});
