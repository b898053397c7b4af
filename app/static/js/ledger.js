// Bank movements: undoing a link and restoring a dismissed movement, each behind a confirmation,
// through the reconciliation endpoints. After a change the table, the totals and the paging are
// taken from the same page fetched again, so what is shown always comes from the server's
// filter, and the focus goes back to the movement that was changed (or the results, when the
// filter no longer shows it).
import { readJson } from './dom.js';

const form = document.getElementById('ledger-filters');
const answerBox = document.getElementById('ledger-answer');
const dialog = document.getElementById('ledger-confirm');

// The parts of the page a change can alter; each is replaced whole by its fresh copy.
const REFRESHED = ['ledger-stats', 'results', 'ledger-foot'];

const ACTIONS = {
  unlink: {
    url: '/import/match/unlink',
    title: 'Undo this link?',
    button: 'Undo link',
    text: (m) => `The movement of ${m.amount}${m.date ? ` on ${m.date}` : ''} goes back to waiting. ` +
      'The invoices it paid get back their state from before the link, unless other payments still cover them.',
  },
  restore: {
    url: '/import/match/restore',
    title: 'Restore this movement?',
    button: 'Restore',
    text: (m) => `The movement of ${m.amount}${m.date ? ` on ${m.date}` : ''} goes back to waiting, ` +
      'and the next matching run looks for its invoice again.',
  },
};

function showAnswer(text, ok) {
  answerBox.hidden = false;
  answerBox.className = `ledger-answer ${ok ? 'is-ok' : 'is-bad'}`;
  answerBox.textContent = text;
}


// Fetches this very page again and puts its fresh parts in place. Gives false when it could not.
async function refresh() {
  try {
    const response = await fetch(location.href, { headers: { Accept: 'text/html' } });
    if (!response.ok) return false;
    const fresh = new DOMParser().parseFromString(await response.text(), 'text/html');
    for (const id of REFRESHED) {
      const now = document.getElementById(id);
      const next = fresh.getElementById(id);
      if (now && next) now.replaceWith(document.adoptNode(next));
    }
    return true;
  } catch {
    return false;
  }
}

// Where the focus goes after a change: the changed movement's first action, else the movement now
// in its place, else the results themselves.
function focusAfter(txnId, index) {
  const rows = [...document.querySelectorAll('#ledger tbody tr')];
  const row = rows.find((r) => r.dataset.txnId === txnId) || rows[Math.min(index, rows.length - 1)];
  const control = row?.querySelector('.row-actions button, .row-actions a');
  (control || document.getElementById('results'))?.focus();
}

let pending = null;

async function perform() {
  if (!pending) return;
  const { action, button } = pending;
  pending = null;
  const txnId = button.dataset.txnId;
  const rows = [...document.querySelectorAll('#ledger tbody tr')];
  const index = rows.findIndex((r) => r.dataset.txnId === txnId);
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Working…';
  let ok = false;
  try {
    const response = await fetch(ACTIONS[action].url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ txn_id: Number(txnId) }),
    });
    const data = await readJson(response, {});
    ok = response.ok && data.success !== false;
    showAnswer(data.message || data.error || `The server answered ${response.status}.`, ok);
  } catch (error) {
    showAnswer(`The request failed: ${error.message}`, false);
  }
  if (!ok) {
    button.disabled = false;
    button.textContent = label;
    button.focus();
    return;
  }
  if (!(await refresh())) {
    // The change is made; only the page is out of date.
    location.reload();
    return;
  }
  focusAfter(txnId, Math.max(index, 0));
}

function ask(action, button) {
  const asked = ACTIONS[action];
  pending = { action, button };
  const movement = { amount: button.dataset.amount, date: button.dataset.date };
  if (typeof dialog?.showModal !== 'function') {
    if (window.confirm(`${asked.title} ${asked.text(movement)}`)) perform();
    else pending = null;
    return;
  }
  document.getElementById('ledger-confirm-title').textContent = asked.title;
  document.getElementById('ledger-confirm-text').textContent = asked.text(movement);
  document.getElementById('ledger-confirm-button').textContent = asked.button;
  dialog.returnValue = '';
  dialog.showModal();
}

if (dialog) {
  dialog.addEventListener('close', () => {
    if (dialog.returnValue === 'confirm') {
      perform();
    } else if (pending) {
      pending.button.focus();
      pending = null;
    }
  });
}

// The table is replaced after each change, so its buttons are listened to from the document.
document.addEventListener('click', (event) => {
  const button = event.target.closest?.('#ledger button[data-action]');
  if (!button || button.disabled || !(button.dataset.action in ACTIONS)) return;
  ask(button.dataset.action, button);
});

if (form) {
  // Empty fields stay out of the address, so shared links stay short (as on the dashboard).
  form.addEventListener('formdata', (event) => {
    for (const [name, value] of [...event.formData.entries()]) {
      if (value === '') event.formData.delete(name);
    }
  });
}

// Deleting an imported statement (its own panel below) removes its movements from the table.
const statementAnswer = document.getElementById('statements-answer');
if (statementAnswer) {
  new MutationObserver(() => {
    if (!statementAnswer.hidden && statementAnswer.classList.contains('is-ok')) refresh();
  }).observe(statementAnswer, { attributes: true, childList: true, characterData: true, subtree: true });
}
