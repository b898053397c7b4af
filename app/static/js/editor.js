// Invoice editor: the PDF beside the fields. Every field is saved on its own the moment it is
// left (or Enter is pressed); a boxed region of the page is read by OCR on the server and offered
// for the field that was being edited.
import { formatMoney, formatDate, formatSource, readDate, readsAsAmount } from './format.js';
import { readJson } from './dom.js';
import { createViewer } from './viewer.js';

const root = document.getElementById('editor');
const api = `/invoices/api/${root.dataset.invoiceId}`;
const $ = (id) => document.getElementById(id);

// ------------------------------------------------------------------ fields

const review = new Set(JSON.parse(root.dataset.review || '[]'));
const fields = new Map();
for (const el of document.querySelectorAll('#invoice-form :is(input, textarea)[data-field]')) {
  fields.set(el.dataset.field, {
    el,
    kind: el.dataset.kind,
    box: el.closest('.efield'),
    state: $(`state-${el.dataset.field}`),
    saved: el.value,
    queued: null, // the value of a save still waiting in the queue
  });
}
const validatedBox = $('f-validated');
let lastFocused = null;

function shown(kind, value) {
  if (value === null || value === undefined) return '';
  if (kind === 'amount') return formatMoney(value, { currency: false });
  if (kind === 'date') return formatDate(value);
  return String(value);
}

// The page's readers of typed dates and amounts, which the tests reach through this module too.
export { readDate, readsAsAmount };

function setState(stateEl, kind, text) {
  if (!stateEl) return;
  stateEl.className = `efield-state${kind ? ` is-${kind}` : ''}`;
  stateEl.textContent = text || '';
  stateEl.title = text || '';
}

function applyMarks(missing) {
  const absent = new Set(missing.map((m) => m.field));
  for (const [name, f] of fields) {
    f.box.classList.toggle('is-missing', absent.has(name));
    f.box.classList.toggle('is-review', review.has(name));
    // A screen reader says the marks that show with the field.
    const marks = [];
    if (absent.has(name)) marks.push(`missing-${name}`);
    if (review.has(name)) marks.push(`review-${name}`);
    if (marks.length) f.el.setAttribute('aria-describedby', marks.join(' '));
    else f.el.removeAttribute('aria-describedby');
  }
  const toCheck = [...review].filter((n) => fields.has(n)).length;
  const parts = [];
  if (absent.size) parts.push(`${absent.size} missing`);
  if (toCheck) parts.push(`${toCheck} to check`);
  const summary = $('editor-summary');
  summary.textContent = parts.length ? parts.join(' · ') : 'All required fields filled';
  summary.classList.toggle('is-complete', parts.length === 0);
}

// Where each field's value came from, as a small mark beside its label.
const sourceMarks = {
  qr: ['QR', "Read exactly from the invoice's tax QR code"],
  xml: ['XML', "Read exactly from the invoice's e-invoice data (an XML file, or embedded in the PDF)"],
  text: ['Text', "Found in the PDF's text: a guess"],
  file_name: ['File name', "Taken from the PDF's file name"],
  manual: ['Edited', 'Entered or corrected by you'],
};
function setSource(name, source) {
  const mark = $(`source-${name}`);
  if (!mark) return;
  const [label, title] = sourceMarks[source] || ['', ''];
  mark.dataset.source = source || '';
  mark.textContent = label;
  mark.title = title;
}
for (const mark of document.querySelectorAll('.mark-source')) {
  setSource(mark.id.slice('source-'.length), mark.dataset.source);
}

function showRecord(record) {
  const source = $('editor-source');
  source.textContent = formatSource(record.extraction_source);
  source.className = `source source-${record.extraction_source || ''}`;
  const company = (record.company_name || '').trim();
  $('editor-heading').textContent = company || 'Untitled invoice';
}


// One request at a time, in the order the edits were made: a later edit of the same field can
// never be overtaken by an earlier one.
let queue = Promise.resolve();
function enqueue(task) {
  queue = queue.then(task, task);
  return queue;
}

async function patch(body) {
  const response = await fetch(api, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const data = await readJson(response, {});
  if (!response.ok || !data.ok) throw new Error(data.error || `the server answered ${response.status}`);
  for (const name of data.updated) review.delete(name);
  applyMarks(data.missing_fields);
  return data;
}

// Gives the queue's promise, or null when the typed value was refused (the field says why).
function saveField(name) {
  const f = fields.get(name);
  const value = f.el.value;
  // Enter and then leaving the field ask twice for the same value: one request is enough.
  if (value === (f.queued ?? f.saved)) return queue;
  // A date is sent as the day the page read, or not at all: the server clears a date it cannot
  // read, and a mistyped day must not erase the stored one. An empty field clears it on purpose.
  // An amount the server could not read is refused the same way.
  let sent = value;
  if (f.kind === 'amount' && readsAsAmount(value) === false) {
    const kept = f.queued ?? f.saved;
    f.el.value = kept;
    f.box.classList.remove('is-failed');
    setState(f.state, 'invalid',
      `Not an amount: “${value.trim()}”. ${kept ? `${kept} is kept` : 'Nothing was saved'}.`);
    return null;
  }
  if (f.kind === 'date' && value.trim() !== '') {
    sent = readDate(value.trim());
    if (sent === null) {
      const kept = f.queued ?? f.saved;
      f.el.value = kept;
      f.box.classList.remove('is-failed');
      setState(f.state, 'invalid',
        `Not a date: “${value.trim()}”. ${kept ? `${kept} is kept` : 'Nothing was saved'}.`);
      return null;
    }
  }
  f.queued = value;
  return enqueue(async () => {
    setState(f.state, 'saving', 'Saving…');
    f.box.classList.remove('is-failed');
    try {
      await patch({ [name]: sent });
      // The server reads dates and amounts leniently: show what it stored, in the page's form.
      const record = await (await fetch(api)).json();
      const stored = shown(f.kind, record[name]);
      f.saved = stored;
      if (f.el.value === value) f.el.value = stored;
      setSource(name, 'manual');
      showRecord(record);
      if (value.trim() !== '' && record[name] === null && (f.kind === 'date' || f.kind === 'amount')) {
        setState(f.state, 'warn', f.kind === 'date' ? 'Not a date – cleared' : 'Not an amount – cleared');
      } else {
        setState(f.state, 'saved', 'Saved');
      }
    } catch (err) {
      f.box.classList.add('is-failed');
      setState(f.state, 'failed', `Not saved: ${err.message}`);
    } finally {
      if (f.queued === value) f.queued = null;
    }
  });
}

// The count beside "Review" in the top bar, as the server last gave it.
function showReviewCount(count, text) {
  const link = document.getElementById('review-link');
  const badge = document.getElementById('review-count');
  if (!link || !badge || typeof count !== 'number') return;
  link.dataset.waiting = String(count);
  badge.textContent = text ?? String(count);
  badge.classList.toggle('is-zero', count === 0);
}

// Validating says the invoice was checked: its fields to check go with it (their values stay).
// Resolves to true once the server has it, false after saying why not.
export function validateInvoice() {
  const state = $('state-validated');
  return enqueue(async () => {
    setState(state, 'saving', 'Saving…');
    try {
      const response = await fetch(`${api}/validate`, { method: 'POST' });
      const data = await readJson(response, {});
      if (!response.ok || !data.ok) throw new Error(data.error || `the server answered ${response.status}`);
      validatedBox.checked = true;
      review.clear();
      applyMarks(data.missing_fields);
      showReviewCount(data.review_count, data.review_count_text);
      setState(state, 'saved', 'Saved');
      return true;
    } catch (err) {
      validatedBox.checked = false;
      setState(state, 'failed', `Not saved: ${err.message}`);
      return false;
    }
  });
}

function saveValidated() {
  if (validatedBox.checked) return validateInvoice();
  const state = $('state-validated');
  return enqueue(async () => {
    setState(state, 'saving', 'Saving…');
    try {
      await patch({ validated: false });
      setState(state, 'saved', 'Saved');
    } catch (err) {
      validatedBox.checked = true;
      setState(state, 'failed', `Not saved: ${err.message}`);
    }
  });
}

// Saves what is typed in the field that has the focus and waits for every save under way.
// Resolves to false when a field could not be saved (the field says why).
export async function saveAll() {
  const active = document.activeElement?.dataset?.field;
  if (fields.has(active) && saveField(active) === null) return false;
  await queue;
  return ![...fields.values()].some((f) => f.box.classList.contains('is-failed'));
}

// Where "edit" begins: the first field to check, else the first missing one, else the first.
export function firstFlaggedField() {
  const all = [...fields.values()];
  const pick = all.find((f) => review.has(f.el.dataset.field)) || all.find((f) => f.box.classList.contains('is-missing'))
    || all[0];
  return pick?.el ?? null;
}

const form = $('invoice-form');
form.addEventListener('submit', (event) => event.preventDefault());
form.addEventListener('change', (event) => {
  const name = event.target.dataset.field;
  if (fields.has(name)) saveField(name);
});
form.addEventListener('focusin', (event) => {
  const name = event.target.dataset.field;
  if (!fields.has(name)) return;
  lastFocused = name;
  $('ocr-target').value = name;
});
form.addEventListener('keydown', (event) => {
  const name = event.target.dataset.field;
  const f = fields.get(name);
  if (!f) return;
  // Ctrl+Enter saves and validates: the page's keys (editor_walk.js) see to it.
  if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey
      && !(event.target.tagName === 'TEXTAREA' && event.shiftKey)) {
    event.preventDefault();
    saveField(name);
  } else if (event.key === 'Escape' && !viewer.selecting) {
    if (f.el.value !== (f.queued ?? f.saved)) {
      f.el.value = f.queued ?? f.saved;
      setState(f.state, '', '');
    } else {
      // Nothing typed to take back: out of the field, so that the page's keys work again.
      $('editor-title').focus();
    }
  }
});
validatedBox.addEventListener('change', saveValidated);

async function loadRecord() {
  try {
    const response = await fetch(api);
    if (!response.ok) throw new Error(`the server answered ${response.status}`);
    const record = await response.json();
    for (const [name, f] of fields) {
      const value = shown(f.kind, record[name]);
      // A field the user already started on keeps what was typed.
      if (f.el.value === f.saved && document.activeElement !== f.el) f.el.value = value;
      f.saved = value;
    }
    validatedBox.checked = Boolean(record.validated);
    showRecord(record);
    applyMarks(record.missing_fields);
  } catch (err) {
    $('editor-summary').textContent = `Could not read the invoice: ${err.message}`;
  }
}

// ------------------------------------------------------------------ PDF viewer

function backToField() {
  if (lastFocused) fields.get(lastFocused).el.focus();
}

const viewer = createViewer({
  url: root.dataset.hasPdf === '1' ? `${api}/pdf` : null,
  onRegion: (purpose, image) => (purpose === 'qr' ? readQr({ image }, 'in the region') : readRegion(image)),
  onWholePageQr: (page) => readQr({ page }, 'on this page'),
  onRegionClosed: backToField,
});

// ------------------------------------------------------------------ region OCR

const ocrPanel = $('ocr-panel');
const ocrText = $('ocr-text');
const ocrStatus = $('ocr-status');
const ocrUse = $('ocr-use');

async function readRegion(image) {
  ocrPanel.hidden = false;
  ocrPanel.classList.add('is-busy');
  ocrText.value = '';
  ocrText.placeholder = 'Reading the region…';
  ocrUse.disabled = true;
  setState(ocrStatus, 'saving', 'Reading…');
  if (lastFocused) $('ocr-target').value = lastFocused;
  try {
    const response = await fetch(`${api}/ocr-region`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ image }),
    });
    const data = await readJson(response, {});
    if (!response.ok || !data.ok) throw new Error(data.error || `the server answered ${response.status}`);
    ocrText.value = data.text;
    ocrText.placeholder = '';
    if (data.text) {
      setState(ocrStatus, '', '');
      ocrUse.disabled = false;
      ocrUse.focus();
    } else {
      setState(ocrStatus, 'warn', 'No text found in the region');
    }
  } catch (err) {
    ocrText.placeholder = '';
    setState(ocrStatus, 'failed', `Could not read the region: ${err.message}`);
  } finally {
    ocrPanel.classList.remove('is-busy');
  }
}

ocrText.addEventListener('input', () => {
  ocrUse.disabled = ocrText.value.trim() === '';
});
ocrText.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !ocrUse.disabled) {
    event.preventDefault();
    ocrUse.click();
  }
});
ocrUse.addEventListener('click', () => {
  const name = $('ocr-target').value;
  const f = fields.get(name);
  if (!f) return;
  f.el.value = ocrText.value.trim();
  ocrPanel.hidden = true;
  saveField(name);
  f.el.focus();
});
$('ocr-dismiss').addEventListener('click', () => {
  ocrPanel.hidden = true;
  backToField();
});

// ------------------------------------------------------------------ QR code

const qrStatus = $('qr-status');
function showQrStatus(kind, text) {
  qrStatus.hidden = false;
  qrStatus.className = `qr-status${kind ? ` is-${kind}` : ''}`;
  qrStatus.textContent = text;
}

function labelOf(name) {
  return document.querySelector(`label[for="f-${name}"]`)?.textContent || name;
}

// A tax code's fields are written by the server as exact fields; the page shows what it stored.
function readQr(body, where) {
  showQrStatus('saving', 'Reading the QR code…');
  return enqueue(async () => {
    try {
      const response = await fetch(`${api}/read-qr`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const data = await readJson(response, {});
      if (!response.ok || !data.ok) throw new Error(data.error || `the server answered ${response.status}`);
      const warnings = data.warnings.length ? ` ${data.warnings.join(' ')}` : '';
      if (!data.codes.length) {
        showQrStatus('warn', `No QR code found ${where}.`);
        return;
      }
      if (!data.tax_code) {
        const preview = data.codes[0].length > 80 ? `${data.codes[0].slice(0, 80)}…` : data.codes[0];
        showQrStatus('warn', `The QR code is not a tax code: ${preview}`);
        return;
      }
      if (data.updated.length) {
        const record = await (await fetch(api)).json();
        for (const name of data.updated) {
          const f = fields.get(name);
          if (!f) continue;
          f.el.value = shown(f.kind, record[name]);
          f.saved = f.el.value;
          review.delete(name);
          setSource(name, 'qr');
          setState(f.state, 'saved', 'From the QR code');
        }
        showRecord(record);
        applyMarks(data.missing_fields);
      }
      const filled = data.updated.map(labelOf).join(', ');
      showQrStatus(data.updated.length ? '' : 'warn',
        (data.updated.length ? `Tax QR code read: ${filled} filled.` : 'Tax QR code read; nothing could be taken.') + warnings);
    } catch (err) {
      showQrStatus('failed', `Could not read the QR code: ${err.message}`);
    }
  });
}

// ------------------------------------------------------------------ start

// Back to where the user came from (the list page or a filtered dashboard), when it was here.
if (document.referrer && !root.dataset.walk) {
  try {
    const from = new URL(document.referrer);
    if (from.origin === location.origin && (from.pathname === '/' || from.pathname === '/invoices/')) {
      const back = $('back-link');
      back.href = from.pathname + from.search;
      back.textContent = from.pathname === '/' ? '‹ Dashboard' : '‹ Invoices';
    }
  } catch {
    // An unreadable referrer keeps the plain link.
  }
}

loadRecord();
// A payment linked or undone changes the validated flag and the payment date on the server.
document.addEventListener('fenra:invoice-changed', () => loadRecord());
viewer.open();
