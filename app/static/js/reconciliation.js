// Review of the bank movements a matching run could not decide: each with its candidate invoices
// and why they are candidates; confirm one candidate or dismiss the movement, without a reload.
import { formatMoney, formatDate } from './format.js';
import { el } from './dom.js';

const list = document.getElementById('ambiguous-list');
const answerBox = document.getElementById('recon-answer');
const runForm = document.getElementById('run-matching-form');

const COUNT_IDS = {
  bank_count: 'bank-count',
  bank_unmatched: 'bank-unmatched',
  bank_matched: 'bank-matched',
  bank_ambiguous: 'bank-ambiguous',
  bank_no_cand: 'bank-no-cand',
};

function showAnswer(text, ok) {
  answerBox.hidden = false;
  answerBox.className = `recon-answer ${ok ? 'recon-ok' : 'recon-bad'}`;
  answerBox.textContent = text;
}

// Whole days from the invoice date to the payment, in words.
function daysText(invoiceDate, bankDate) {
  if (!invoiceDate || !bankDate) return 'no date';
  const toDay = (iso) => Date.UTC(Number(iso.slice(0, 4)), Number(iso.slice(5, 7)) - 1, Number(iso.slice(8, 10)));
  const days = Math.round((toDay(bankDate) - toDay(invoiceDate)) / 86400000);
  if (days === 0) return 'paid on the invoice date';
  const n = Math.abs(days);
  return `paid ${n} day${n === 1 ? '' : 's'} ${days > 0 ? 'after' : 'before'} the invoice`;
}

const score = (value) => (typeof value === 'number' ? value.toFixed(3) : '–');

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

export async function refreshCounts() {
  try {
    const response = await fetch('/import/bank-stats', { headers: { Accept: 'application/json' } });
    if (!response.ok) return;
    const counts = await response.json();
    for (const [key, id] of Object.entries(COUNT_IDS)) {
      const node = document.getElementById(id);
      if (node && key in counts) node.textContent = String(counts[key]);
    }
  } catch {
    // The counts stay as they were; the next action tries again.
  }
}

async function post(url, body) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify(body),
  });
  const data = await readJson(response);
  const text = data.message || data.error || `The server answered ${response.status}.`;
  return { ok: response.ok && data.success !== false, text };
}

// Runs one decision with every button of the list held, then reloads the list and the counts:
// a confirmed invoice also leaves the other movements' candidates.
async function decide(button, url, body) {
  const buttons = list.querySelectorAll('button');
  for (const b of buttons) b.disabled = true;
  const label = button.textContent;
  button.textContent = 'Working…';
  try {
    const { ok, text } = await post(url, body);
    showAnswer(text, ok);
  } catch (error) {
    showAnswer(`The request failed: ${error.message}`, false);
  } finally {
    button.textContent = label;
  }
  await Promise.all([loadList(), refreshCounts()]);
}

function candidateRow(entry, candidate) {
  const confirm = el('button', {
    type: 'button',
    class: 'button small primary',
    text: 'Confirm',
    'data-action': 'confirm',
    'data-invoice-id': String(candidate.invoice_id),
    'aria-label': `Confirm invoice #${candidate.pdf_number} for this payment`,
  });
  confirm.addEventListener('click', () =>
    decide(confirm, '/import/match/confirm', { txn_id: entry.txn_id, invoice_id: candidate.invoice_id }));
  return el('tr', { 'data-invoice-id': String(candidate.invoice_id) },
    el('td', { class: 'mono', text: `#${candidate.pdf_number}` }),
    el('td', { class: 'company', text: candidate.company_name || '—' }),
    el('td', { class: 'nowrap', text: formatDate(candidate.invoice_date) }),
    el('td', { class: 'num money', text: formatMoney(candidate.total_amount) }),
    el('td', { class: 'days', text: daysText(candidate.invoice_date, entry.bank_date) }),
    el('td', { class: 'num', text: score(candidate.date_score) }),
    el('td', { class: 'num', text: score(candidate.name_score) }),
    el('td', { class: 'num combined', text: score(candidate.combined_score) }),
    el('td', {}, confirm));
}

function entryCard(entry) {
  const dismiss = el('button', {
    type: 'button',
    class: 'button small',
    text: 'Dismiss',
    'data-action': 'dismiss',
    'aria-label': 'Dismiss this movement: it pays no invoice',
  });
  dismiss.addEventListener('click', () => decide(dismiss, '/import/match/dismiss', { txn_id: entry.txn_id }));

  const head = el('div', { class: 'recon-item-head' },
    el('div', { class: 'recon-movement' },
      el('span', { class: 'recon-amount money', text: formatMoney(entry.amount) }),
      el('span', { class: 'nowrap', text: entry.bank_date ? formatDate(entry.bank_date) : 'no date' }),
      el('span', { class: 'recon-reason', text: entry.reason || '(no description)' }),
      entry.movement ? el('span', { class: 'muted', text: entry.movement }) : null),
    dismiss);

  let body;
  if (entry.candidates.length === 0) {
    body = el('p', { class: 'muted recon-none', text: 'No invoice fits this payment any more. Dismiss it, or run matching again after adding the invoice.' });
  } else {
    body = el('table', { class: 'register recon-candidates' },
      el('thead', {}, el('tr', {},
        el('th', { text: '# PDF' }), el('th', { text: 'Company' }), el('th', { text: 'Invoice date' }),
        el('th', { class: 'num', text: 'Total' }), el('th', { text: 'Days' }),
        el('th', { class: 'num', text: 'Date score', title: '1 on the invoice date, falling to 0 at the end of the date window' }),
        el('th', { class: 'num', text: 'Name likeness', title: 'How alike the payment description and the company name are, 0 to 1' }),
        el('th', { class: 'num', text: 'Score', title: 'The combined score the decision uses' }),
        el('th', {}))),
      el('tbody', {}, ...entry.candidates.map((c) => candidateRow(entry, c))));
  }
  return el('article', { class: 'recon-item', 'data-txn-id': String(entry.txn_id) }, head, body);
}

export async function loadList() {
  list.setAttribute('aria-busy', 'true');
  try {
    const response = await fetch('/import/match/ambiguous', { headers: { Accept: 'application/json' } });
    const data = await readJson(response);
    if (!response.ok) {
      list.replaceChildren(el('p', { class: 'recon-bad recon-empty', text: data.error || `The list could not be loaded (status ${response.status}).` }));
      return;
    }
    const entries = data.transactions || [];
    if (entries.length === 0) {
      list.replaceChildren(el('p', { class: 'muted recon-empty', text: 'Nothing to review.' }));
    } else {
      list.replaceChildren(...entries.map(entryCard));
    }
  } catch (error) {
    list.replaceChildren(el('p', { class: 'recon-bad recon-empty', text: `The list could not be loaded: ${error.message}` }));
  } finally {
    list.setAttribute('aria-busy', 'false');
  }
}

if (runForm) {
  runForm.addEventListener('submit', () => {
    const button = runForm.querySelector('button');
    // Disabled after the submit has started, so the form still posts; a second click cannot.
    setTimeout(() => { button.disabled = true; button.textContent = 'Matching…'; }, 0);
  });
}

if (list) loadList();
