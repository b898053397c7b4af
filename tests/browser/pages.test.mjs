// The pages as a first-time user meets them with a register of 300 invoices: the keyboard flow
// of the filters, sorting and paging; headings that stay in view; one card per invoice on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useFenra, screenshotPath } from './support.mjs';


const WIDE = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };

const env = useFenra(async () => {
  // 300 invoices of 12 suppliers over two years; every 7th lacks its invoice number and CIF, every
  // 11th was read from a scan; totals up to several thousand euros, so that sums pass a million.
  env.fenra.sql(`
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO invoices (pdf_number, company_name, invoice_number, vat_number, project_name, invoice_date,
      payment_date, total_amount, amount_excl_vat, vat_amount, extraction_source, validated, extraction_notes)
    SELECT i,
      CASE i % 12 WHEN 0 THEN 'Zeta Suministros Industriales del Mediterráneo S.L.' WHEN 1 THEN 'Acme Iberia S.A.'
        WHEN 2 THEN 'Mora Talleres' WHEN 3 THEN 'Ça Va Émile SARL' WHEN 4 THEN 'Nordbau GmbH'
        WHEN 5 THEN 'Ferretería López' WHEN 6 THEN 'Limpiezas Brillo S.L.' WHEN 7 THEN 'Transportes Rápidos'
        WHEN 8 THEN 'Electricidad Volta' WHEN 9 THEN 'Papelería Central' WHEN 10 THEN 'Gestoría Núñez'
        ELSE 'Seguros Atlántico' END,
      CASE WHEN i % 7 = 0 THEN NULL ELSE 'F-' || (2000 + i) END,
      CASE WHEN i % 7 = 0 THEN NULL ELSE 'B' || (10000000 + i * 7919 % 89999999) END,
      'Obra ' || (i % 5 + 1),
      date('2023-01-01', '+' || (i * 2) || ' days'),
      CASE WHEN i % 3 = 0 THEN date('2023-01-01', '+' || (i * 2 + 20) || ' days') END,
      (i * 104729) % 650000 + 1999, (i * 104729) % 650000, 1999,
      CASE WHEN i % 11 = 0 THEN 'heuristic' WHEN i % 13 = 0 THEN 'manual' ELSE 'excel' END,
      i % 4 <> 0,
      CASE WHEN i % 11 = 0 THEN '{"low_confidence_fields": ["invoice_number"], "ocr_used": true, "storage_path": "/x.pdf"}' END
    FROM n;
    UPDATE invoices SET invoice_number = NULL WHERE pdf_number % 11 = 0;
  `);
});

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return { tag: el.tagName, id: el.id, name: el.getAttribute('name'), sort: el.dataset.sort ?? null,
    focusKey: el.dataset.focusKey ?? null, text: el.textContent.trim() };
});

// Counts the page loads from now on, so a test can tell "nothing happened" from "not yet".
function countNavigations(page) {
  const counter = { n: 0 };
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) counter.n += 1; });
  return counter;
}

async function pressAndWaitForPage(page, key) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.keyboard.press(key)]);
}

test('filters apply on Apply or Enter only, and the focus comes back to the control used', async () => {
  const page = await env.browser.newPage({ viewport: WIDE });
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  const loads = countNavigations(page);

  // Moving through the Source choices with the arrow keys changes the choice, nothing else.
  await page.focus('select[name=source]');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.waitForTimeout(400);
  assert.equal(await page.inputValue('select[name=source]'), 'heuristic');
  assert.equal(loads.n, 0);
  assert.equal((await focused(page)).name, 'source');
  // Enter applies it and the focus is back on the list.
  await pressAndWaitForPage(page, 'Enter');
  assert.match(page.url(), /[?&]source=heuristic(&|$)/);
  assert.equal((await focused(page)).name, 'source');
  assert.equal(await page.locator('#total-count').innerText(), '27');
  // Empty fields stay out of the address.
  assert.doesNotMatch(page.url(), /[?&](q|validated|date_from|date_to)=/);

  // A box is ticked with the space bar without applying; Enter applies.
  await page.focus('input[name=has_issues]');
  await page.keyboard.press('Space');
  await page.waitForTimeout(300);
  assert.equal(await page.isChecked('input[name=has_issues]'), true);
  assert.doesNotMatch(page.url(), /has_issues/);
  await pressAndWaitForPage(page, 'Enter');
  assert.match(page.url(), /has_issues=1/);
  assert.equal((await focused(page)).name, 'has_issues');

  // Typing in the search field and Enter; then the Apply button by keyboard.
  await page.focus('input[name=q]');
  await page.keyboard.type('acme');
  await pressAndWaitForPage(page, 'Enter');
  assert.match(page.url(), /q=acme/);
  assert.equal((await focused(page)).name, 'q');
  await page.selectOption('select[name=source]', '');
  await page.uncheck('input[name=has_issues]');
  await page.focus('#apply-filters');
  await pressAndWaitForPage(page, 'Enter');
  assert.doesNotMatch(page.url(), /source=|has_issues=/);
  assert.equal((await focused(page)).id, 'apply-filters');
  assert.equal(await page.locator('#total-count').innerText(), '25');

  // Sorting by keyboard keeps the focus on the heading just used, in both directions.
  await page.focus('th a[data-sort="total_amount"]');
  await pressAndWaitForPage(page, 'Enter');
  assert.match(page.url(), /sort=total_amount&dir=asc/);
  assert.equal((await focused(page)).sort, 'total_amount');
  await pressAndWaitForPage(page, 'Enter');
  assert.match(page.url(), /sort=total_amount&dir=desc/);
  assert.equal((await focused(page)).sort, 'total_amount');
  assert.equal(await page.getAttribute('th:has(a[data-sort="total_amount"])', 'aria-sort'), 'descending');
  await page.close();
});

test('the skip link leads past the filters to the results, and paging keeps the focus', async () => {
  const page = await env.browser.newPage({ viewport: WIDE });
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  // The first Tab reaches the skip link, which shows itself.
  await page.keyboard.press('Tab');
  const skip = await focused(page);
  assert.equal(skip.text, 'Skip to results');
  const box = await page.locator('.skip-results').boundingBox();
  assert.ok(box && box.y >= 0 && box.height >= 44, `skip link on screen: ${JSON.stringify(box)}`);
  await page.keyboard.press('Enter');
  assert.equal((await focused(page)).id, 'results');
  // The box that selects the page's rows comes first, then the sort links.
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).id, 'select-page');
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).sort, 'pdf_number');

  // Paging by keyboard: the focus stays on "Next" as long as there is one.
  await page.focus('a[rel=next]');
  await pressAndWaitForPage(page, 'Enter');
  assert.match(page.url(), /page=2/);
  assert.equal((await focused(page)).focusKey, 'page-next');
  assert.equal(await page.locator('#register tbody tr td.c-pdf').first().innerText(), '250');

  // The invoice list has the skip link too; the settings page skips to its content.
  await page.goto(env.fenra.url + '/invoices/');
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).text, 'Skip to results');
  await page.goto(env.fenra.url + '/settings/');
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).text, 'Skip to main content');
  await page.keyboard.press('Enter');
  assert.equal((await focused(page)).id, 'main');
  await page.close();
});

test('column headings stay below the top bar on a long page; money and dates read alike', async () => {
  const page = await env.browser.newPage({ viewport: WIDE });
  await page.goto(env.fenra.url + '/?per_page=250');
  await page.waitForLoadState('networkidle');
  await page.screenshot({ path: screenshotPath('dashboard-1440'), fullPage: false });
  await page.locator('#register tbody tr').nth(200).scrollIntoViewIfNeeded();
  const heading = await page.locator('#register thead th').first().boundingBox();
  const topbar = await page.locator('.topbar').boundingBox();
  assert.ok(Math.abs(heading.y - (topbar.y + topbar.height)) <= 1, `heading at ${heading.y}, top bar ends ${topbar.height}`);
  // Nothing covers the headings: the element at their middle belongs to them.
  const onTop = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('thead') !== null,
    { x: heading.x + heading.width / 2, y: heading.y + heading.height / 2 });
  assert.equal(onTop, true);
  await page.screenshot({ path: screenshotPath('dashboard-1440-scrolled') });
  // From a wide screen down to the cards, the tables fit their panels: nothing scrolls sideways,
  // which would need a scroll box that keeps the headings from sticking.
  for (const [path, table] of [['/?per_page=250', 'register'], ['/invoices/', 'invoice-list']]) {
    if (path !== '/?per_page=250') await page.goto(env.fenra.url + path);
    for (const width of [1440, 1280, 1024, 860, 701]) {
      await page.setViewportSize({ width, height: 900 });
      const fit = await page.evaluate((id) => ({
        page: document.documentElement.scrollWidth - window.innerWidth,
        table: document.getElementById(id).getBoundingClientRect().right -
          document.getElementById('results').getBoundingClientRect().right,
      }), table);
      assert.ok(fit.page <= 0 && fit.table <= 0, `${path} at ${width} px: ${JSON.stringify(fit)}`);
    }
  }
  await page.setViewportSize(WIDE);
  await page.goto(env.fenra.url + '/?per_page=250');

  // One form of money and date on every page: "1,234.50 €" and "2024-03-15".
  const money = /^-?\d{1,3}(,\d{3})*\.\d{2} €$/;
  const date = /^\d{4}-\d{2}-\d{2}$/;
  const totals = await page.locator('#register tbody td.c-total').allInnerTexts();
  assert.equal(totals.length, 250);
  for (const t of totals) assert.match(t, money);
  assert.match(await page.locator('#total-amount').innerText(), money);
  for (const d of await page.locator('#register tbody td.c-date').allInnerTexts()) assert.match(d, date);
  await page.goto(env.fenra.url + '/invoices/');
  const listTotals = await page.locator('#invoice-list tbody td.c-total').allInnerTexts();
  assert.equal(listTotals.length, 50);
  for (const t of listTotals) assert.match(t, money);
  for (const d of await page.locator('#invoice-list tbody td.c-date').allInnerTexts()) assert.match(d, date);
  await page.screenshot({ path: screenshotPath('invoices-1440'), fullPage: false });
  await page.goto(env.fenra.url + '/settings/');
  await page.screenshot({ path: screenshotPath('settings-1440'), fullPage: true });

  // Muted text, headings, pills and labels keep 4.5:1 against what is behind them.
  const low = (list) => list.filter((c) => c.ratio < 4.5);
  assert.deepEqual(low(await contrasts(page, ['.help', '.unit', '.warn-text', '.settings-head .muted', '.version',
    '.mainnav a:not([aria-current])'])), []);
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  assert.deepEqual(low(await contrasts(page, ['.stat-label', '.stat-value.ok', '.stat-value.warn', '.filters label',
    '.register th', '.register th[aria-sort=descending] a', '.source-excel', '.source-heuristic', '.source-manual',
    '.badge-missing', '.badge-ocr', '.badge-lowconf', '.check-no', '.check-yes', '.table-foot .muted',
    'a.page-link:not(.current)', 'a.page-link.current'])), []);

  // The icon is the program's own, and no page asks for one that is not there.
  const missing = [];
  page.on('response', (r) => { if (r.status() === 404) missing.push(r.url()); });
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  assert.equal(await page.getAttribute('link[rel=icon]', 'href'), '/static/favicon.svg');
  assert.deepEqual(missing, []);
  await page.close();
});

// The contrast of each element's text with the first opaque background behind it, lowest first.
function contrasts(page, selectors) {
  return page.evaluate((list) => {
    const rgb = (text) => text.match(/[\d.]+/g).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const background = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length < 4 || c[3] === 1) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const out = [];
    for (const selector of list) {
      const el = document.querySelector(selector);
      if (!el) { out.push({ selector, ratio: 0, missing: true }); continue; }
      const [a, b] = [luminance(rgb(getComputedStyle(el).color)), luminance(background(el))].sort((x, y) => y - x);
      out.push({ selector, ratio: Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100 });
    }
    return out.sort((x, y) => x.ratio - y.ratio);
  }, selectors);
}

// Every control that a finger must hit, with its size; a box counts by its label.
function tapTargets(page) {
  return page.evaluate(() => {
    const out = [];
    const selector = 'a.button, button, select, input:not([type=hidden]), .page-link:is(a), .mainnav a, .brand, thead a, .skip-link';
    for (const el of document.querySelectorAll(selector)) {
      const target = el.matches('input[type=checkbox], input[type=radio]') ? el.closest('label') ?? el : el;
      const style = getComputedStyle(target);
      if (style.display === 'none' || style.visibility === 'hidden' || target.closest('[hidden], dialog:not([open])')) continue;
      if (el.classList.contains('skip-link')) continue;  // off screen until focused
      const r = target.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      out.push({ what: `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} ${el.textContent.trim().slice(0, 30)}`,
        width: Math.round(r.width), height: Math.round(r.height) });
    }
    return out;
  });
}

test('below 700 px every invoice is a card with company, total, date and labels, and every control is a 44 px target', async () => {
  const page = await env.browser.newPage({ viewport: PHONE, isMobile: true, hasTouch: true });
  await page.goto(env.fenra.url + '/');
  await page.waitForLoadState('networkidle');
  await page.screenshot({ path: screenshotPath('dashboard-390'), fullPage: false });
  await page.screenshot({ path: screenshotPath('dashboard-390-full'), fullPage: true });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), PHONE.width);

  // The total card fits the screen, whatever the sum.
  const total = await page.locator('#total-amount').boundingBox();
  assert.ok(total.x >= 0 && total.x + total.width <= PHONE.width, JSON.stringify(total));
  assert.match(await page.locator('#total-amount').innerText(), /^\d{1,3}(,\d{3})+\.\d{2} €$/);

  // Cards: one per invoice, each as wide as the list, showing what identifies it.
  const cards = page.locator('#register tbody tr');
  assert.equal(await cards.count(), 50);
  const layout = await cards.evaluateAll((rows) => rows.map((tr) => {
    const shown = (sel) => { const el = tr.querySelector(sel); return el && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 0; };
    const r = tr.getBoundingClientRect();
    return { display: getComputedStyle(tr).display, left: r.left, right: r.right,
      company: shown('.c-company'), total: shown('.c-total'), date: shown('.c-date'), cif: shown('.c-cif'),
      issues: shown('.c-issues'), labels: tr.querySelectorAll('.badge').length };
  }));
  for (const card of layout) {
    assert.equal(card.display, 'grid');
    assert.ok(card.left >= 0 && card.right <= PHONE.width, JSON.stringify(card));
    assert.ok(card.company && card.total && card.date && !card.cif, JSON.stringify(card));
    assert.equal(card.issues, card.labels > 0, JSON.stringify(card));
  }
  // The first card: PDF 300 of Zeta Suministros, its total, date and its label.
  const first = cards.first();
  assert.equal(await first.locator('.c-company').innerText(), 'Zeta Suministros Industriales del Mediterráneo S.L.');
  assert.match(await first.locator('.c-total').innerText(), /^\d{1,3}(,\d{3})*\.\d{2} €$/);
  assert.equal(await first.locator('.c-date').innerText(), '2024-08-23');
  // The sortable headings stay usable as a row of buttons.
  const sortButtons = await page.locator('thead a[data-sort]').evaluateAll((links) =>
    links.filter((a) => a.getBoundingClientRect().height > 0).map((a) => a.dataset.sort));
  assert.deepEqual(sortButtons,
    ['pdf_number', 'company_name', 'invoice_date', 'payment_date', 'total_amount', 'source', 'validated']);

  for (const [path, name] of [['/', 'dashboard'], ['/invoices/', 'invoices'], ['/settings/', 'settings']]) {
    await page.goto(env.fenra.url + path);
    await page.waitForLoadState('networkidle');
    if (name !== 'dashboard') {
      await page.screenshot({ path: screenshotPath(`${name}-390`), fullPage: false });
      await page.screenshot({ path: screenshotPath(`${name}-390-full`), fullPage: true });
    }
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), PHONE.width, `${path} scrolls sideways`);
    const small = (await tapTargets(page)).filter((t) => t.width < 44 || t.height < 44);
    assert.deepEqual(small, [], `${path}: targets under 44 px`);
  }
  const listCards = await page.goto(env.fenra.url + '/invoices/').then(() =>
    page.locator('#invoice-list tbody tr').evaluateAll((rows) => rows.map((tr) => getComputedStyle(tr).display)));
  assert.equal(listCards.length, 50);
  assert.ok(listCards.every((d) => d === 'grid'));
  await page.close();
});
