// Import page: every dropped or chosen file goes up in a request of its own, so each line can show
// its own progress (uploading with a percentage, then reading) and its result as soon as it is
// known. Two requests at most are in flight, and the next one starts only once the previous body
// has been sent: numbers follow the order of the drop while a scan is read beside a digital PDF.
import { formatDate, formatMoney } from './format.js';
// One refresh of the bank counts for the whole page, the reconciliation section's.
import { refreshCounts } from './reconciliation.js';

const dropZone = document.getElementById('drop-zone');
const input = document.getElementById('file-input');
const templateSelect = document.getElementById('template-select');
const panel = document.getElementById('upload-results');
const list = document.getElementById('upload-list');
const summary = document.getElementById('results-summary');
const clearButton = document.getElementById('results-clear');

const MAX_IN_FLIGHT = 2;
const REVIEW_LABELS = {
  company_name: 'Company',
  total_amount: 'Total',
  vat_number: 'CIF',
  invoice_date: 'Invoice date',
  invoice_number: 'Invoice #',
};
const KIND_LABELS = { pdf: 'PDF', xml: 'E-invoice', bank: 'Statement', other: 'Other' };

const queue = [];
const items = [];
let inFlight = 0;
let bodyInFlight = false;

// What a file seems to be from its name, until the server, which looks at its content, says.
const STATEMENT_ENDINGS = ['.xlsx', '.xls', '.csv', '.n43', '.aeb', '.c43', '.xml', '.zip', '.ofx', '.qfx', '.940',
  '.sta', '.swi', '.mt940', '.qif'];

function kindOf(name) {
  const lower = name.toLowerCase();
  if (lower.endsWith('.xsig')) return 'xml';
  if (STATEMENT_ENDINGS.some((ext) => lower.endsWith(ext))) return 'bank';
  return lower.endsWith('.pdf') ? 'pdf' : 'other';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// ---------------------------------------------------------------- one line per file

function addItem(file, templateId) {
  const kind = kindOf(file.name);
  const li = el('li', 'upload-item');
  li.dataset.kind = kind;
  const head = el('div', 'item-head');
  head.append(el('span', `kind-tag kind-${kind}`, KIND_LABELS[kind]));
  const name = el('span', 'item-name', file.name);
  name.title = file.name;
  head.append(name, el('span', 'item-size muted', formatSize(file.size)));
  const state = el('span', 'item-state');
  head.append(state);
  const progress = el('div', 'item-progress');
  progress.setAttribute('role', 'progressbar');
  progress.setAttribute('aria-valuemin', '0');
  progress.setAttribute('aria-valuemax', '100');
  progress.setAttribute('aria-label', `Upload of ${file.name}`);
  const bar = el('div', 'item-bar');
  progress.append(bar);
  const body = el('div', 'item-body');
  li.append(head, progress, body);
  list.append(li);

  const item = { file, kind, templateId, confirmTemplate: '', li, state, progress, bar, body, done: false };
  items.push(item);
  setPhase(item, 'queued', 'Waiting');
  return item;
}

function setPhase(item, phase, text) {
  item.li.dataset.phase = phase;
  item.state.textContent = text;
  item.state.className = `item-state phase-${phase}`;
}

function setProgress(item, fraction) {
  const pct = Math.max(0, Math.min(100, Math.round(fraction * 100)));
  item.bar.style.width = `${pct}%`;
  item.progress.setAttribute('aria-valuenow', String(pct));
  return pct;
}

const STATUS_TEXT = {
  ok: 'Done',
  not_searchable: 'No text found',
  not_read: 'Not read',
  warning: 'Imported with warnings',
  error: 'Error',
  preview: 'To confirm',
};

function showResult(item, result) {
  const status = result.status || 'error';
  item.done = true;
  item.li.dataset.status = status;
  // A statement whose every line was refused is not "imported with warnings": nothing came in.
  const nothing = result.type === 'bank' && status === 'warning' && result.created === 0;
  setPhase(item, 'done', result.template_mismatch ? 'Template to confirm'
    : nothing ? 'Nothing imported' : STATUS_TEXT[status] || status);
  setProgress(item, 1);
  item.body.replaceChildren();
  const invoice = result.type === 'pdf' || result.type === 'xml';
  if (invoice && status !== 'error') {
    item.body.append(pdfSummary(result));
  } else if (result.type === 'bank' && status === 'preview') {
    item.body.append(layoutPreview(item, result));
  } else if (result.type === 'bank' && status !== 'error') {
    item.body.append(bankSummary(item, result));
  } else {
    item.body.append(el('p', 'item-message', result.message || 'The file could not be processed.'));
    if (invoice && result.filename) {
      item.body.append(el('p', 'item-detail muted', `Stored as ${result.filename}${result.pdf_number != null ? `, PDF number ${result.pdf_number}` : ''}.`));
    }
  }
}

function pdfSummary(result) {
  const box = el('div', 'pdf-result');
  const facts = el('div', 'result-facts');
  if (result.pdf_number != null) facts.append(el('span', 'fact fact-number mono', `#${result.pdf_number}`));
  facts.append(el('span', 'fact fact-company', result.company || 'Company not found'));
  if (!result.company) facts.lastChild.classList.add('fact-missing');
  const total = el('span', 'fact fact-total money', result.total_amount ? formatMoney(result.total_amount) : 'No total');
  if (!result.total_amount) total.classList.add('fact-missing');
  facts.append(total);
  if (result.ocr_applied) facts.append(el('span', 'badge badge-ocr', 'Made searchable'));
  box.append(facts);

  const review = result.review || [];
  const check = el('div', 'result-review');
  if (review.length) {
    check.append(el('span', 'review-label', 'Check:'));
    for (const field of review) check.append(el('span', 'badge badge-lowconf', REVIEW_LABELS[field] || field));
  } else {
    check.append(el('span', 'review-clear', 'All fields read with confidence'));
  }
  if (result.status === 'not_searchable') {
    check.prepend(el('span', 'review-note', 'No text could be read from this PDF; enter its fields by hand.'));
  }
  box.append(check);
  // Read or not, the invoice exists: a failed reading names its cause and can be repeated later.
  if (result.status === 'not_read') {
    box.append(
        el('p', 'item-message result-not-read',
           `${result.message || 'The PDF could not be read.'} ` +
               'The invoice is kept, flagged "Not read": use "Read again" in the editor once the cause is fixed.'));
  }
  if (result.duplicate_of) {
    const dup = el('p', 'result-duplicate');
    const number = result.duplicate_of.pdf_number != null ? `#${result.duplicate_of.pdf_number}` : 'an earlier invoice';
    dup.append('Looks like a duplicate of ');
    const link = el('a', '', number);
    link.href = `/invoices/${result.duplicate_of.id}`;
    dup.append(link, '. Both are kept; delete one in the editor if it is the same invoice.');
    box.append(dup);
  }

  const foot = el('div', 'result-foot');
  if (result.invoice_id != null) {
    const link = el('a', 'button small editor-link', 'Open in editor');
    link.href = `/invoices/${result.invoice_id}`;
    foot.append(link);
  }
  if (result.filename) {
    const stored = el('span', 'stored-as muted mono', result.filename);
    stored.title = result.stored_at || result.filename;
    foot.append(stored);
  }
  box.append(foot);
  return box;
}

function bankSummary(item, result) {
  const box = el('div', 'bank-result');
  box.append(el('p', 'item-message', result.message || ''));
  if (result.template_mismatch) box.append(templateMismatch(item, result.template_mismatch));
  const errors = result.errors || [];
  if (errors.length) {
    const ul = el('ul', 'bank-errors');
    for (const text of errors) ul.append(el('li', '', text));
    box.append(ul);
  }
  // Values that were rounded, guessed or left out, each with its row and column.
  const warnings = result.warnings || [];
  if (warnings.length) {
    const count = result.warning_count || warnings.length;
    const part = el('div', 'bank-warnings');
    part.append(el('p', 'bank-warnings-title', `${count} ${count === 1 ? 'value' : 'values'} to check:`));
    const ul = el('ul');
    for (const w of warnings) ul.append(el('li', '', w.message));
    part.append(ul);
    if (count > warnings.length) part.append(el('p', 'muted', `… and ${count - warnings.length} more.`));
    box.append(part);
  }
  const notes = result.notes || [];
  if (notes.length) {
    const ul = el('ul', 'bank-notes');
    for (const text of notes) ul.append(el('li', '', text));
    box.append(ul);
  }
  if (result.archive_error) box.append(el('p', 'archive-error', result.archive_error));
  if (result.archived_to) {
    const archived = el('p', 'item-detail muted', 'Archived as ');
    archived.append(el('span', 'mono', result.archived_to));
    box.append(archived);
  }
  return box;
}

// A statement whose headings are not the chosen template's: both heading rows side by side, and
// the two ways on. Nothing was stored; either choice sends the same file again.
function templateMismatch(item, mismatch) {
  const box = el('div', 'template-mismatch');
  box.append(el('p', '', `The template "${mismatch.template_name}" was made for a file with other headings. `
    + 'Importing with it could read its columns wrongly.'));
  const headings = el('dl', 'mismatch-headings');
  headings.append(el('dt', '', 'Template'), el('dd', 'mismatch-expected', (mismatch.expected || []).join(' · ') || '—'));
  headings.append(el('dt', '', 'This file'), el('dd', 'mismatch-found', (mismatch.found || []).join(' · ') || '—'));
  box.append(headings);
  const actions = el('div', 'mismatch-actions');
  const confirm = el('button', 'button small', `Import with "${mismatch.template_name}" anyway`);
  confirm.type = 'button';
  confirm.dataset.action = 'confirm-template';
  confirm.addEventListener('click', () => resend(item, String(mismatch.template_id), true));
  const automatic = el('button', 'button small', 'Import by its headings instead');
  automatic.type = 'button';
  automatic.dataset.action = 'automatic';
  automatic.addEventListener('click', () => resend(item, '', false));
  actions.append(confirm, automatic);
  box.append(actions);
  return box;
}

// A statement read without a template whose reading rests on a guess: what was understood, what
// was guessed and the first movements as they would be stored. Nothing was stored; confirming
// sends the same file again with the layout's signature, which the server checks is unchanged.
function layoutPreview(item, result) {
  const layout = result.layout || {};
  const box = el('div', 'bank-result layout-preview');
  box.append(el('p', 'item-message', result.message || ''));
  const doubts = layout.doubts || [];
  if (doubts.length) {
    const part = el('div', 'layout-doubts');
    part.append(el('p', 'layout-doubts-title', doubts.length === 1 ? 'One thing was guessed:' : `${doubts.length} things were guessed:`));
    const ul = el('ul');
    for (const text of doubts) ul.append(el('li', '', text));
    part.append(ul);
    box.append(part);
  }
  const understood = el('details', 'layout-understood');
  understood.append(el('summary', '', 'How the columns were read'));
  const ul = el('ul');
  for (const text of layout.understood || []) ul.append(el('li', '', text));
  understood.append(ul);
  box.append(understood);

  const lines = layout.lines || [];
  if (lines.length) {
    const table = el('table', 'layout-lines');
    const caption = el('caption', 'muted', `The first ${lines.length} movements as they would be stored`);
    const head = el('tr');
    for (const [text, cls] of [['Row', 'num'], ['Date', ''], ['Amount', 'num'], ['Description', '']]) {
      const th = el('th', cls, text);
      th.scope = 'col';
      head.append(th);
    }
    const thead = el('thead');
    thead.append(head);
    const tbody = el('tbody');
    for (const line of lines) {
      const tr = el('tr');
      tr.append(el('td', 'num muted', String(line.row)), el('td', 'mono', line.date ? formatDate(line.date) : 'no date'),
        el('td', `num money ${line.amount.startsWith('-') ? 'amount-out' : 'amount-in'}`, formatMoney(line.amount)),
        el('td', '', line.reason || '—'));
      tbody.append(tr);
    }
    table.append(caption, thead, tbody);
    const scroller = el('div', 'table-scroll');
    scroller.append(table);
    box.append(scroller);
  }
  const problems = layout.problems || [];
  if (problems.length) {
    const list = el('ul', 'bank-errors');
    for (const text of problems) list.append(el('li', '', text));
    box.append(list);
  }
  const actions = el('div', 'mismatch-actions');
  const confirm = el('button', 'button small primary', 'Import as shown');
  confirm.type = 'button';
  confirm.dataset.action = 'confirm-layout';
  confirm.addEventListener('click', () => {
    item.confirmLayout = layout.signature || '';
    resend(item, item.templateId, false);
  });
  actions.append(confirm);
  actions.append(el('span', 'muted', 'Not right? Make a bank template for this bank in Settings.'));
  box.append(actions);
  return box;
}

// Sends a finished line's file again on the same line, with another template choice.
function resend(item, templateId, confirmTemplate) {
  item.templateId = templateId;
  item.confirmTemplate = confirmTemplate ? templateId : '';
  item.done = false;
  delete item.li.dataset.status;
  item.body.replaceChildren();
  setProgress(item, 0);
  setPhase(item, 'queued', 'Waiting');
  queue.push(item);
  updateSummary();
  pump();
}

// ---------------------------------------------------------------- sending

function errorText(xhr) {
  if (xhr.status === 413) return 'The file is larger than the 32 MiB that one upload may carry.';
  try {
    const body = JSON.parse(xhr.responseText);
    if (body && body.error) return body.error;
  } catch {
    // not JSON: fall through
  }
  return xhr.status ? `The server answered ${xhr.status}.` : 'The connection to FENRA was lost.';
}

function send(item) {
  inFlight += 1;
  bodyInFlight = true;
  const released = { body: false };
  const releaseBody = () => {
    if (released.body) return;
    released.body = true;
    bodyInFlight = false;
    pump();
  };

  const form = new FormData();
  form.append('files', item.file, item.file.name);
  if (item.templateId) form.append('template_id', item.templateId);
  if (item.confirmTemplate) form.append('confirm_template', item.confirmTemplate);
  if (item.confirmLayout) form.append('confirm_layout', item.confirmLayout);

  const xhr = new XMLHttpRequest();
  xhr.open('POST', '/import/upload');
  xhr.responseType = 'text';
  setPhase(item, 'uploading', 'Uploading 0%');
  xhr.upload.addEventListener('progress', (event) => {
    if (!event.lengthComputable) return;
    const pct = setProgress(item, event.loaded / event.total);
    setPhase(item, 'uploading', `Uploading ${pct}%`);
  });
  xhr.upload.addEventListener('load', () => {
    setProgress(item, 1);
    setPhase(item, 'reading', item.kind === 'bank' ? 'Importing…' : item.kind === 'pdf' ? 'Reading…' : 'Checking…');
    releaseBody();
  });
  xhr.addEventListener('loadend', () => {
    releaseBody();
    let result = null;
    if (xhr.status === 200) {
      try {
        result = JSON.parse(xhr.responseText).results?.[0] ?? null;
      } catch {
        result = null;
      }
    }
    showResult(item, result || { type: item.kind, status: 'error', message: errorText(xhr) });
    inFlight -= 1;
    // A statement in a bank's own format, or an e-invoice, may come under any name: its answer tells.
    if ((result?.type === 'bank' || result?.type === 'xml') && item.kind !== result.type) {
      item.kind = result.type;
      item.li.dataset.kind = result.type;
      const tag = item.li.querySelector('.kind-tag');
      if (tag) {
        tag.className = `kind-tag kind-${result.type}`;
        tag.textContent = KIND_LABELS[result.type];
      }
    }
    if (item.kind === 'bank') {
      refreshCounts();
      document.dispatchEvent(new CustomEvent('fenra:statements-changed'));
    }
    finishedOne();
    pump();
  });
  xhr.send(form);
}

function pump() {
  while (queue.length && inFlight < MAX_IN_FLIGHT && !bodyInFlight) send(queue.shift());
}

function updateSummary() {
  const done = items.filter((i) => i.done);
  const failed = done.filter((i) => i.li.dataset.status === 'error').length;
  const waiting = items.length - done.length;
  const parts = [`${done.length} of ${items.length} done`];
  if (failed) parts.push(`${failed} failed`);
  if (waiting) parts.push(`${waiting} in progress`);
  summary.textContent = parts.join(' · ');
  clearButton.hidden = done.length === 0;
}

function finishedOne() {
  updateSummary();
  if (items.every((i) => i.done)) refreshCounts();
}

function enqueue(files) {
  if (!files || !files.length) return;
  panel.hidden = false;
  const templateId = templateSelect ? templateSelect.value : '';
  for (const file of files) queue.push(addItem(file, templateId));
  updateSummary();
  pump();
}

// ---------------------------------------------------------------- drop zone and picker

if (dropZone && input) {
  dropZone.addEventListener('click', () => input.click());
  dropZone.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      input.click();
    }
  });
  input.addEventListener('change', () => {
    enqueue([...input.files]);
    input.value = '';
  });
  let depth = 0;
  dropZone.addEventListener('dragenter', (event) => {
    event.preventDefault();
    depth += 1;
    dropZone.classList.add('is-over');
  });
  dropZone.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
  });
  dropZone.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) dropZone.classList.remove('is-over');
  });
  dropZone.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    dropZone.classList.remove('is-over');
    enqueue([...(event.dataTransfer?.files || [])]);
  });
  // A file dropped beside the zone would make the browser open it and leave the page.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (event) => {
      if (!dropZone.contains(event.target)) event.preventDefault();
    });
  }
}

clearButton?.addEventListener('click', () => {
  for (let i = items.length - 1; i >= 0; i -= 1) {
    if (items[i].done) {
      items[i].li.remove();
      items.splice(i, 1);
    }
  }
  if (!items.length) panel.hidden = true;
  updateSummary();
});
