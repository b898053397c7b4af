// The imported statements of the import page: one row per statement with its period and its
// movements, and the undoing of an import behind a confirmation. The list is reloaded after each
// upload of a statement (the upload lines send "fenra:statements-changed") and after a deletion,
// which also refreshes the counts and the movements to review.
import { formatDate } from './format.js';
import { el, readJson } from './dom.js';
import { loadList, refreshCounts } from './reconciliation.js';

const list = document.getElementById('statement-list');
const answerBox = document.getElementById('statements-answer');
const dialog = document.getElementById('statement-delete-dialog');

function showAnswer(text, ok) {
  answerBox.hidden = false;
  answerBox.className = `statements-answer ${ok ? 'is-ok' : 'is-bad'}`;
  answerBox.textContent = text;
}


// The server keeps UTC time stamps; people read their own clock.
function localTime(utc) {
  const when = new Date(`${String(utc).replace(' ', 'T')}Z`);
  if (Number.isNaN(when.getTime())) return String(utc || '');
  return `${formatDate(when)} ${String(when.getHours()).padStart(2, '0')}:${String(when.getMinutes()).padStart(2, '0')}`;
}

function period(s) {
  if (!s.first_date) return 'no dates';
  return s.first_date === s.last_date ? formatDate(s.first_date)
    : `${formatDate(s.first_date)} – ${formatDate(s.last_date)}`;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function row(s) {
  let action;
  if (s.linked > 0) {
    action = el('span', { class: 'statement-locked', text: `${plural(s.linked, 'movement pays', 'movements pay')} an invoice` });
  } else {
    action = el('button', { type: 'button', class: 'button small statement-delete', text: 'Delete',
      'aria-label': `Delete the movements of ${s.import_batch}` });
    action.addEventListener('click', () => confirmDelete(s, action));
  }
  return el('tr', { 'data-batch': s.import_batch },
    el('td', { class: 'statement-name', text: s.import_batch }),
    el('td', { class: 'nowrap', text: period(s) }),
    el('td', { class: 'num', text: String(s.movements) }),
    el('td', { class: 'nowrap muted', text: localTime(s.imported_at) }),
    el('td', { class: 'statement-action' }, action));
}

export async function loadStatements() {
  list.setAttribute('aria-busy', 'true');
  try {
    const response = await fetch('/import/statements', { headers: { Accept: 'application/json' } });
    const data = await readJson(response, {});
    if (!response.ok) {
      list.replaceChildren(el('p', { class: 'statements-empty is-bad', text: data.error || `The list could not be loaded (status ${response.status}).` }));
      return;
    }
    const statements = data.statements || [];
    if (statements.length === 0) {
      list.replaceChildren(el('p', { class: 'muted statements-empty', text: 'No statement has been imported yet.' }));
      return;
    }
    list.replaceChildren(el('table', { class: 'register statement-table' },
      el('thead', {}, el('tr', {},
        el('th', { text: 'Statement' }), el('th', { text: 'Period' }), el('th', { class: 'num', text: 'Movements' }),
        el('th', { text: 'Imported' }), el('th', {}))),
      el('tbody', {}, ...statements.map(row))));
  } catch (error) {
    list.replaceChildren(el('p', { class: 'statements-empty is-bad', text: `The list could not be loaded: ${error.message}` }));
  } finally {
    list.setAttribute('aria-busy', 'false');
  }
}

let pending = null;

function confirmDelete(s, button) {
  pending = { s, button };
  document.getElementById('statement-delete-text').textContent =
    `The ${plural(s.movements, 'movement', 'movements')} imported from "${s.import_batch}" (${period(s)}) will be deleted.`;
  if (typeof dialog.showModal === 'function') {
    dialog.returnValue = '';
    dialog.showModal();
  } else if (window.confirm(`Delete the movements of "${s.import_batch}"?`)) {
    deleteNow();
  }
}

async function deleteNow() {
  if (!pending) return;
  const { s, button } = pending;
  pending = null;
  button.disabled = true;
  button.textContent = 'Deleting…';
  try {
    const response = await fetch('/import/statements/delete', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ import_batch: s.import_batch }),
    });
    const data = await readJson(response, {});
    showAnswer(data.message || data.error || `The server answered ${response.status}.`, response.ok);
  } catch (error) {
    showAnswer(`The request failed: ${error.message}`, false);
  }
  await Promise.all([loadStatements(), refreshCounts(), loadList()]);
}

if (list && dialog) {
  dialog.addEventListener('close', () => {
    if (dialog.returnValue === 'confirm') deleteNow();
    else if (pending) {
      pending.button.focus();
      pending = null;
    }
  });
  document.addEventListener('fenra:statements-changed', () => loadStatements());
  loadStatements();
}
