import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { useFenra, screenshotPath } from './support.mjs';

// Three A4 pages: "Texto A" on the first, nothing on the second, "Texto B" on the third.
const fixture = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'pdf', 'text_a_blank_b.pdf');

let invoiceId;

const env = useFenra(async (fenra) => {
  const storage = join(fenra.home, 'storage', '2024', '05');
  mkdirSync(storage, { recursive: true });
  const stored = join(storage, '31_three.pdf');
  copyFileSync(fixture, stored);
  fenra.sql(`
    INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${join(fenra.home, 'storage')}');
    INSERT INTO invoices (pdf_number, company_name, pdf_filename, extraction_source, validated, extraction_notes)
    VALUES (31, 'Tres Hojas S.L.', '31_three.pdf', 'heuristic', 0,
      '{"low_confidence_fields": [], "ocr_used": false, "storage_path": "${stored}"}');
  `);
  invoiceId = fenra.sql('SELECT id FROM invoices WHERE pdf_number = 31').trim();
});

const pageShown = (page) => page.locator('#page-number').inputValue();
const focusedClass = (page) => page.evaluate(() => document.activeElement?.className || '');

test('the pages scroll in one column, turn with the page keys, and a region is boxed with the keyboard', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1440, height: 900 } });
  const failures = [];
  page.on('pageerror', (err) => failures.push(err.message));
  await page.goto(`${env.fenra.url}/invoices/${invoiceId}`);
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ timeout: 90000 });
  assert.equal(await page.locator('.pdf-page').count(), 3);
  assert.equal(await page.locator('#page-count').innerText(), '3');
  // Only what is near the view is drawn: the third page waits.
  assert.equal(await page.locator('.pdf-page[data-page="3"].is-drawn').count(), 0);

  // The page keys, once the viewer has the focus; the page is said politely once it settles.
  await page.focus('#viewer-stage');
  const steps = [['PageDown', '2'], ['PageDown', '3'], ['PageDown', '3'], ['Home', '1'], ['PageUp', '1'], ['End', '3'],
    ['PageUp', '2']];
  for (const [key, expected] of steps) {
    await page.keyboard.press(key);
    await page.waitForFunction((n) => document.getElementById('page-number').value === n, expected);
  }
  await page.waitForFunction(() => document.getElementById('page-announce').textContent === 'Page 2 of 3');
  assert.equal(await page.locator('#page-announce').getAttribute('aria-live'), 'polite');
  // The page in view follows the scrolling too, and the text layer of a late page is there.
  await page.locator('#viewer-stage').evaluate((stage) => { stage.scrollTop = stage.scrollHeight; });
  await page.waitForFunction(() => document.getElementById('page-number').value === '3');
  await page.locator('.pdf-page[data-page="3"].is-drawn').waitFor();
  assert.match(await page.locator('.pdf-page[data-page="3"] .textLayer').innerText(), /Texto B/);
  await page.screenshot({ path: screenshotPath('viewer-1440'), fullPage: false });

  // The region tool from the keyboard: a box on the page in view, moved, sized, read with Enter.
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.getElementById('page-number').value === '1');
  let posted = null;
  await page.route('**/ocr-region', async (route) => {
    posted = route.request().postDataJSON();
    await route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok": true, "text": "Texto A"}' });
  });
  await page.focus('#f-company_name');
  await page.focus('#region-tool');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#region-tool').getAttribute('aria-pressed'), 'true');
  assert.match(await focusedClass(page), /region-overlay/);
  const box = page.locator('.pdf-page[data-page="1"] .region-box');
  const start = await box.boundingBox();
  // The focus ring stands out: a dark ring around the box.
  assert.match(await box.evaluate((el) => getComputedStyle(el).boxShadow), /rgb\(11, 46, 111\)/);
  const moves = [['ArrowRight', 8, 0, 0, 0], ['ArrowRight', 16, 0, 0, 0], ['ArrowDown', 16, 8, 0, 0],
    ['Shift+ArrowRight', 16, 8, 8, 0], ['Shift+ArrowDown', 16, 8, 8, 8], ['Shift+ArrowUp', 16, 8, 8, 0]];
  for (const [key, dx, dy, dw, dh] of moves) {
    await page.keyboard.press(key);
    const now = await box.boundingBox();
    assert.deepEqual([now.x - start.x, now.y - start.y, now.width - start.width, now.height - start.height]
      .map(Math.round), [dx, dy, dw, dh], key);
  }
  await page.screenshot({ path: screenshotPath('viewer-1440-region'), fullPage: false });
  // Escape cancels: the tool is off and the focus is back in the field.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#region-tool').getAttribute('aria-pressed'), 'false');
  assert.ok(await box.isHidden());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f-company_name');
  assert.equal(posted, null);

  // Again, and Enter reads the box: the picture sent is the box at the drawing's resolution.
  await page.focus('#region-tool');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Shift+ArrowRight');
  const sent = await box.boundingBox();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('ocr-text').value === 'Texto A');
  assert.match(posted.image, /^data:image\/png;base64,/);
  const size = await page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    return [img.width, img.height];
  }, posted.image);
  // Twice the CSS pixels (the drawing's scale), give or take the box's border.
  assert.ok(Math.abs(size[0] / 2 - sent.width) <= 4 && Math.abs(size[1] / 2 - sent.height) <= 4,
    `${size} against ${sent.width}x${sent.height}`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ocr-use');
  assert.equal(await page.locator('#ocr-target').inputValue(), 'company_name');
  assert.deepEqual(failures, []);
  await page.close();
});

test('on a phone the pages fit the width and stack', async () => {
  const page = await env.browser.newPage({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2 });
  await page.goto(`${env.fenra.url}/invoices/${invoiceId}`);
  await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ timeout: 90000 });
  const [one, two] = await Promise.all([1, 2].map((n) => page.locator(`.pdf-page[data-page="${n}"]`).boundingBox()));
  assert.ok(two.y > one.y + one.height, 'the second page below the first');
  assert.ok(one.x >= 0 && one.x + one.width <= 390, 'the page within the screen');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
  await page.click('#page-next');
  await page.waitForFunction(() => document.getElementById('page-number').value === '2');
  await page.screenshot({ path: screenshotPath('viewer-390'), fullPage: true });
  await page.close();
});

// Every invoice opened used to fetch and compile the whole PDF library again. The vendor files
// now come by versioned address and are kept; the page's own files are revalidated (304: headers
// only). Resource Timing tells both apart: nothing transferred, or a few hundred bytes.
test('a second opening of the editor takes the vendor scripts from the cache', async () => {
  const context = await env.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const open = async () => {
    await page.goto(`${env.fenra.url}/invoices/${invoiceId}`);
    await page.locator('.pdf-page[data-page="1"].is-drawn').waitFor({ timeout: 90000 });
    await page.waitForLoadState('networkidle');
    return page.evaluate(() => performance.getEntriesByType('resource').map((e) => ({
      url: new URL(e.name), transferred: e.transferSize, body: e.decodedBodySize })));
  };
  const first = await open();
  const second = await open();
  const vendor = (list) => list.filter((r) => r.url.pathname.startsWith('/static/vendor/'));
  const total = (list) => list.reduce((sum, r) => sum + r.transferred, 0);
  assert.deepEqual(vendor(first).map((r) => r.url.pathname).sort(),
    ['/static/vendor/pdfjs/pdf.min.mjs', '/static/vendor/pdfjs/pdf.worker.min.mjs']);
  // Fetched the first time (compressed on the way, so fewer bytes than the file holds).
  assert.ok(vendor(first).every((r) => r.url.searchParams.get('v') && r.transferred > 10000), JSON.stringify(vendor(first)));
  assert.deepEqual(vendor(second).map((r) => [r.url.pathname, r.transferred]).sort(),
    [['/static/vendor/pdfjs/pdf.min.mjs', 0], ['/static/vendor/pdfjs/pdf.worker.min.mjs', 0]]);
  const scripts = second.filter((r) => r.url.pathname.startsWith('/static/js/'));
  assert.ok(scripts.length > 0);
  for (const r of scripts) assert.ok(r.transferred < 1000, `${r.url.pathname} again: ${r.transferred} bytes`);
  console.log(`editor opened: ${total(first)} bytes transferred the first time, ${total(second)} the second`);
  assert.ok(total(second) < total(first) / 20, `${total(second)} bytes fetched again`);
  await context.close();
});
