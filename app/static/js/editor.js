// Invoice editor: the PDF beside the fields. Every field is saved on its own the moment it is
// left (or Enter is pressed); a boxed region of the page is read by OCR on the server and offered
// for the field that was being edited.
import * as pdfjsLib from '/static/vendor/pdfjs/pdf.min.mjs';
import { formatMoney, formatDate, formatSource, readDate, readsAsAmount } from './format.js';
import { readJson } from './dom.js';

pdfjsLib.GlobalWorkerOptions.workerSrc = '/static/vendor/pdfjs/pdf.worker.min.mjs';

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
    return queue;
  }
  if (f.kind === 'date' && value.trim() !== '') {
    sent = readDate(value.trim());
    if (sent === null) {
      const kept = f.queued ?? f.saved;
      f.el.value = kept;
      f.box.classList.remove('is-failed');
      setState(f.state, 'invalid',
        `Not a date: “${value.trim()}”. ${kept ? `${kept} is kept` : 'Nothing was saved'}.`);
      return queue;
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

function saveValidated() {
  const value = validatedBox.checked;
  const state = $('state-validated');
  return enqueue(async () => {
    setState(state, 'saving', 'Saving…');
    try {
      await patch({ validated: value });
      setState(state, 'saved', 'Saved');
    } catch (err) {
      validatedBox.checked = !value;
      setState(state, 'failed', `Not saved: ${err.message}`);
    }
  });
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
  if (event.key === 'Enter' && !(event.target.tagName === 'TEXTAREA' && event.shiftKey)) {
    event.preventDefault();
    saveField(name);
  } else if (event.key === 'Escape' && !regionActive && f.el.value !== f.saved) {
    f.el.value = f.saved;
    setState(f.state, '', '');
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

const stage = $('viewer-stage');
const pageBox = $('pdf-page');
const canvas = $('pdf-canvas');
const textLayerBox = $('text-layer');
const messageBox = $('viewer-message');
const zoomSteps = [0.5, 0.67, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4];

let pdf = null;
let pageNumber = 1;
let zoom = null; // null: fit the width of the viewer
let shownScale = 1;
let renderTask = null;
let renderSerial = 0;

function showMessage(text, kind = '') {
  messageBox.hidden = false;
  messageBox.className = `viewer-message${kind ? ` is-${kind}` : ''}`;
  messageBox.replaceChildren();
  if (kind === 'loading') {
    const spin = document.createElement('span');
    spin.className = 'spinner';
    messageBox.append(spin);
  }
  const span = document.createElement('span');
  span.textContent = text;
  messageBox.append(span);
}

function fitScale(page) {
  const width = page.getViewport({ scale: 1 }).width;
  const room = stage.clientWidth - 32;
  return Math.max(0.25, Math.min(4, room / width));
}

async function render() {
  if (!pdf) return;
  const serial = ++renderSerial;
  const page = await pdf.getPage(pageNumber);
  if (serial !== renderSerial) return;
  const scale = zoom ?? fitScale(page);
  const viewport = page.getViewport({ scale });
  // At least twice the screen's pixels: sharper text, and enough detail for a boxed region's OCR.
  const outputScale = Math.max(window.devicePixelRatio || 1, 2);
  renderTask?.cancel();
  const drawing = document.createElement('canvas');
  drawing.width = Math.floor(viewport.width * outputScale);
  drawing.height = Math.floor(viewport.height * outputScale);
  renderTask = page.render({
    canvasContext: drawing.getContext('2d'),
    viewport,
    transform: [outputScale, 0, 0, outputScale, 0, 0],
  });
  try {
    await renderTask.promise;
  } catch (err) {
    if (err?.name === 'RenderingCancelledException') return;
    throw err;
  }
  if (serial !== renderSerial) return;
  // Swapped in only when complete, so zooming never shows a half-drawn page.
  canvas.width = drawing.width;
  canvas.height = drawing.height;
  canvas.getContext('2d').drawImage(drawing, 0, 0);
  canvas.style.width = `${Math.floor(viewport.width)}px`;
  canvas.style.height = `${Math.floor(viewport.height)}px`;
  pageBox.style.setProperty('--scale-factor', String(viewport.scale));
  pageBox.style.width = `${Math.floor(viewport.width)}px`;
  pageBox.style.height = `${Math.floor(viewport.height)}px`;
  textLayerBox.replaceChildren();
  const textLayer = new pdfjsLib.TextLayer({
    textContentSource: page.streamTextContent(),
    container: textLayerBox,
    viewport,
  });
  await textLayer.render();
  if (serial !== renderSerial) return;
  shownScale = scale;
  messageBox.hidden = true;
  pageBox.hidden = false;
  updateToolbar();
}

function updateToolbar() {
  const count = pdf ? pdf.numPages : 0;
  $('page-count').textContent = count ? String(count) : '–';
  $('page-number').value = String(pageNumber);
  $('page-number').max = String(count || 1);
  $('page-number').disabled = !pdf;
  $('page-prev').disabled = !pdf || pageNumber <= 1;
  $('page-next').disabled = !pdf || pageNumber >= count;
  $('zoom-out').disabled = !pdf || shownScale <= zoomSteps[0];
  $('zoom-in').disabled = !pdf || shownScale >= zoomSteps[zoomSteps.length - 1];
  $('zoom-fit').disabled = !pdf;
  $('zoom-fit').setAttribute('aria-pressed', String(zoom === null));
  $('region-tool').disabled = !pdf;
  $('qr-tool').disabled = !pdf;
  $('zoom-level').textContent = pdf ? `${Math.round(shownScale * 100)}%` : '–';
}

function goTo(n) {
  if (!pdf) return;
  const target = Math.min(Math.max(1, Math.trunc(n) || 1), pdf.numPages);
  if (target === pageNumber) {
    updateToolbar();
    return;
  }
  pageNumber = target;
  cancelRegion();
  render();
}

function zoomBy(direction) {
  const current = shownScale;
  const next = direction > 0
    ? zoomSteps.find((s) => s > current + 0.001)
    : [...zoomSteps].reverse().find((s) => s < current - 0.001);
  if (next === undefined) return;
  zoom = next;
  render();
}

$('page-prev').addEventListener('click', () => goTo(pageNumber - 1));
$('page-next').addEventListener('click', () => goTo(pageNumber + 1));
$('page-number').addEventListener('change', (e) => goTo(Number(e.target.value)));
$('zoom-in').addEventListener('click', () => zoomBy(1));
$('zoom-out').addEventListener('click', () => zoomBy(-1));
$('zoom-fit').addEventListener('click', () => {
  zoom = null;
  render();
});
let resizeTimer = null;
window.addEventListener('resize', () => {
  if (zoom !== null || !pdf) return;
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(render, 150);
});

// The first request for a scan from the scan folder makes its searchable copy, which takes a
// while: say so rather than look stuck.
async function openPdf() {
  if (root.dataset.hasPdf !== '1') return;
  showMessage('Loading the PDF…', 'loading');
  const slow = setTimeout(() => {
    showMessage('Still loading: a scanned PDF is made searchable the first time it is opened. This can take a little while.', 'loading');
  }, 2500);
  try {
    const response = await fetch(`${api}/pdf`);
    if (!response.ok) {
      let reason = `The PDF could not be loaded (the server answered ${response.status})`;
      if (response.status === 404) {
        const page = new DOMParser().parseFromString(await response.text(), 'text/html');
        reason = page.querySelector('.not-found-description')?.textContent?.trim() || 'PDF file not found on disk';
      }
      showMessage(`${reason}. The fields can still be edited.`, 'error');
      return;
    }
    const data = new Uint8Array(await response.arrayBuffer());
    pdf = await pdfjsLib.getDocument({ data, isEvalSupported: false }).promise;
    pageNumber = 1;
    await render();
  } catch (err) {
    showMessage(`The PDF could not be shown: ${err.message}. The fields can still be edited.`, 'error');
  } finally {
    clearTimeout(slow);
  }
}

// ------------------------------------------------------------------ region OCR

const overlay = $('region-overlay');
const box = $('region-box');
const regionButton = $('region-tool');
const qrButton = $('qr-tool');
let regionActive = false;
// What the boxed region is for: its text ('ocr') or its QR code ('qr').
let regionPurpose = 'ocr';
let dragStart = null;

function setRegionMode(on, purpose = 'ocr') {
  regionActive = on;
  regionPurpose = purpose;
  overlay.hidden = !on;
  box.hidden = true;
  dragStart = null;
  for (const [button, mine] of [[regionButton, 'ocr'], [qrButton, 'qr']]) {
    const active = on && purpose === mine;
    button.setAttribute('aria-pressed', String(active));
    button.classList.toggle('is-active', active);
  }
  $('region-hint').hidden = !(on && purpose === 'ocr');
  $('qr-hint').hidden = !(on && purpose === 'qr');
  pageBox.classList.toggle('is-selecting', on);
}

function cancelRegion() {
  if (regionActive) setRegionMode(false);
}

function pointIn(event) {
  const r = overlay.getBoundingClientRect();
  return {
    x: Math.min(Math.max(event.clientX - r.left, 0), r.width),
    y: Math.min(Math.max(event.clientY - r.top, 0), r.height),
  };
}

function drawBox(a, b) {
  box.hidden = false;
  box.style.left = `${Math.min(a.x, b.x)}px`;
  box.style.top = `${Math.min(a.y, b.y)}px`;
  box.style.width = `${Math.abs(a.x - b.x)}px`;
  box.style.height = `${Math.abs(a.y - b.y)}px`;
}

qrButton.addEventListener('click', () => {
  setRegionMode(!(regionActive && regionPurpose === 'qr'), 'qr');
});
$('qr-whole-page').addEventListener('click', () => {
  setRegionMode(false);
  readQr({ page: pageNumber }, 'on this page');
});
regionButton.addEventListener('click', () => {
  setRegionMode(!(regionActive && regionPurpose === 'ocr'), 'ocr');
  // Focus goes back where the text will land, so typing can go on after the tool.
  if (!regionActive && lastFocused) fields.get(lastFocused).el.focus();
});
overlay.addEventListener('pointerdown', (event) => {
  event.preventDefault();
  overlay.setPointerCapture(event.pointerId);
  dragStart = pointIn(event);
  drawBox(dragStart, dragStart);
});
overlay.addEventListener('pointermove', (event) => {
  if (dragStart) drawBox(dragStart, pointIn(event));
});
overlay.addEventListener('pointerup', (event) => {
  if (!dragStart) return;
  const end = pointIn(event);
  const start = dragStart;
  const purpose = regionPurpose;
  setRegionMode(false);
  const rect = {
    x: Math.min(start.x, end.x),
    y: Math.min(start.y, end.y),
    w: Math.abs(start.x - end.x),
    h: Math.abs(start.y - end.y),
  };
  if (rect.w < 4 || rect.h < 4) return;
  if (purpose === 'qr') {
    readQr({ image: cropRegion(rect) }, 'in the region');
  } else {
    readRegion(rect);
  }
});
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && regionActive) {
    event.preventDefault();
    setRegionMode(false);
    if (lastFocused) fields.get(lastFocused).el.focus();
  }
});

// The boxed part of the rendered page, at the canvas's own resolution, as a PNG data URL.
function cropRegion(rect) {
  const sx = canvas.width / canvas.clientWidth;
  const sy = canvas.height / canvas.clientHeight;
  const out = document.createElement('canvas');
  out.width = Math.max(1, Math.round(rect.w * sx));
  out.height = Math.max(1, Math.round(rect.h * sy));
  const ctx = out.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, out.width, out.height);
  ctx.drawImage(canvas, rect.x * sx, rect.y * sy, rect.w * sx, rect.h * sy, 0, 0, out.width, out.height);
  return out.toDataURL('image/png');
}

const ocrPanel = $('ocr-panel');
const ocrText = $('ocr-text');
const ocrStatus = $('ocr-status');
const ocrUse = $('ocr-use');

async function readRegion(rect) {
  const image = cropRegion(rect);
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
  if (lastFocused) fields.get(lastFocused).el.focus();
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
if (document.referrer) {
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
openPdf();
updateToolbar();
