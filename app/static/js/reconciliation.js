// Bank reconciliation on the import page. A run says what it did: the movements it linked (each
// can be undone), those it found nothing for (each can be linked by hand), and those it left to
// review, with their candidates, the groups that pay together, and why each fits. Dismissed
// movements can be restored. Every action answers in the one status line and refreshes the lists
// and the counts without a reload.
import { formatMoney, formatDate } from './format.js';
import { el } from './dom.js';
import {
  toCents, absCents, sizeText, centsText, money, plural, postJson, getJson, readJson, basisText, movementLine, askConfirm,
  pickAndLink,
} from './recon_dialogs.js';

const $ = (id) => document.getElementById(id);
const section = $('reconciliation');
const list = $('ambiguous-list');
const answerBox = $('recon-answer');
const runForm = $('run-matching-form');
const runBox = $('run-result');
const dismissedList = $('dismissed-list');

// ------------------------------------------------------------------ status and counts

// The page's one status line. kind: "ok", "warn" or "bad".
function say(text, kind = 'ok') {
  answerBox.hidden = false;
  answerBox.className = `recon-answer recon-${kind}`;
  answerBox.textContent = text;
}

// A count of nothing stays quiet, so the figures that matter stand out.
export function markZero(node) {
  node.toggleAttribute('data-zero', node.textContent.trim() === '0');
}

export async function refreshCounts() {
  try {
    const response = await fetch('/import/bank-stats', { headers: { Accept: 'application/json' } });
    if (!response.ok) return;
    const counts = await response.json();
    for (const node of document.querySelectorAll('[data-count]')) {
      const value = counts[node.dataset.count];
      if (value !== undefined && node.textContent !== String(value)) {
        node.textContent = String(value);
        markZero(node);
        node.classList.remove('count-changed');
        void node.offsetWidth; // restart the highlight
        node.classList.add('count-changed');
      }
    }
    const dismissed = $('dismissed-count');
    if (dismissed && counts.bank_dismissed !== undefined) dismissed.textContent = String(counts.bank_dismissed);
  } catch {
    // The counts stay as they were; the next action tries again.
  }
}

const score = (value) => (typeof value === 'number' ? value.toFixed(3) : '–');

// Whole days from the invoice date to the payment, in words.
function daysText(invoiceDate, bankDate) {
  if (!invoiceDate || !bankDate) return 'no date';
  const toDay = (iso) => Date.UTC(Number(iso.slice(0, 4)), Number(iso.slice(5, 7)) - 1, Number(iso.slice(8, 10)));
  const days = Math.round((toDay(bankDate) - toDay(invoiceDate)) / 86400000);
  if (days === 0) return 'paid on the invoice date';
  const n = Math.abs(days);
  return `paid ${n} day${n === 1 ? '' : 's'} ${days > 0 ? 'after' : 'before'} the invoice`;
}

const invoiceLink = (inv) => el('a', { href: `/invoices/${inv.invoice_id}`, class: 'mono', text: `#${inv.pdf_number}` });

// ------------------------------------------------------------------ focus after an action

// After a list is drawn again: the same movement's first button if it is still there, else the
// one that took its place, else the list's heading.
function focusNear(container, txnId, index, heading) {
  const items = [...container.querySelectorAll(':scope > [data-txn-id], :scope > ol > [data-txn-id]')];
  const same = items.find((node) => node.dataset.txnId === String(txnId));
  const target = same || items[Math.min(index, items.length - 1)];
  const button = target?.querySelector('button:not(:disabled)');
  if (button) button.focus();
  else heading?.focus();
}

const indexIn = (node) => (node ? [...node.parentElement.children].indexOf(node) : 0);

// Everything an action can change: the lists, the counts, and the statements (a statement with a
// linked movement cannot be deleted).
async function refreshAll() {
  await Promise.all([loadList(), refreshCounts()]);
  document.dispatchEvent(new CustomEvent('fenra:statements-changed'));
}

// ------------------------------------------------------------------ undo, restore, link by hand

function invoicesText(invoices) {
  if (!invoices || invoices.length === 0) return 'its invoice';
  const numbers = invoices.map((inv) => `#${inv.pdf_number}`);
  return `${invoices.length === 1 ? 'invoice' : 'invoices'} ${numbers.join(', ')}`;
}

function movementText(m) {
  const when = m.bank_date ? ` on ${formatDate(m.bank_date)}` : '';
  const why = m.reason ? ` (“${m.reason}”)` : '';
  return `The payment of ${sizeText(m.amount)}${when}${why}`;
}

// Resolves true when the link was undone.
async function undoLink(movement, invoices) {
  const yes = await askConfirm({
    title: 'Undo this link?',
    text: `${movementText(movement)} goes back to the waiting movements, and ${invoicesText(invoices)} ${
      invoices && invoices.length > 1 ? 'get' : 'gets'} back the state before the payment.`,
    note: 'Matching runs will not offer the same invoice for it again; you can still link it by hand.',
    confirmLabel: 'Undo link',
    danger: true,
  });
  if (!yes) return false;
  const { ok, text } = await postJson('/import/match/unlink', { txn_id: movement.txn_id });
  say(text, ok ? 'ok' : 'bad');
  return ok;
}

async function restoreMovement(movement) {
  const yes = await askConfirm({
    title: 'Restore this movement?',
    text: `${movementText(movement)} goes back to the waiting movements.`,
    note: 'The next matching run examines it again.',
    confirmLabel: 'Restore',
  });
  if (!yes) return false;
  const { ok, text } = await postJson('/import/match/restore', { txn_id: movement.txn_id });
  say(text, ok ? 'ok' : 'bad');
  return ok;
}

function invoiceRow(inv) {
  const open = toCents(inv.open_amount ?? inv.total_amount) ?? 0n;
  const total = toCents(inv.total_amount);
  const basis = basisText(inv.basis);
  // An invoice that fits net of its withholding is paid by its total less the withholding.
  const withholding = /withholding/i.test(inv.basis || '') ? absCents(toCents(inv.irpf_retention) ?? 0n) : 0n;
  const due = absCents(open) - withholding;
  const notes = [];
  if (total !== null && total !== open) notes.push(`open of ${formatMoney(inv.total_amount)}`);
  if (withholding) notes.push(`${money(due)} after withholding`);
  return {
    id: inv.invoice_id,
    record: inv,
    title: `#${inv.pdf_number} ${inv.company_name || 'No company'}`,
    meta: [inv.invoice_number ? `No. ${inv.invoice_number}` : '', formatDate(inv.invoice_date), inv.vat_number || '',
      basis ? `fits ${basis}` : ''].filter(Boolean).join(' · '),
    amount: formatMoney(centsText(open)),
    note: notes.join(' · '),
    cents: due,
  };
}

// The link dialog for one movement; resolves to the answer (with the ticked rows) or null.
export function linkByHand(movement) {
  const paid = movement.amount != null ? toCents(movement.amount) : null;
  return pickAndLink({
    title: 'Link this payment by hand',
    subject: movementLine(movement),
    side: 'invoices',
    fixed: paid === null ? null : { cents: absCents(paid), label: 'Payment' },
    searchLabel: 'Search the open invoices',
    placeholder: 'Company, invoice or VAT number, PDF number, amount',
    async load(q) {
      const params = new URLSearchParams({ txn_id: String(movement.txn_id), limit: '50' });
      if (q) params.set('q', q);
      const data = await getJson(`/import/match/open-invoices?${params}`);
      const rows = (data.invoices || []).map(invoiceRow);
      const m = data.movement;
      if (paid === null && m && m.amount != null) {
        return { rows, fixed: { cents: absCents(toCents(m.amount)), label: 'Payment' }, subject: movementLine(m) };
      }
      return rows;
    },
    submit: (ids, settle) => postJson('/import/match/link', { txn_id: movement.txn_id, invoice_ids: ids, settle }),
  });
}

// ------------------------------------------------------------------ the run and what it did

let run = null; // { linked: [...], noCandidates: [...] } with each movement's present state

function runItem(entry, where) {
  const li = el('li', { class: `run-item is-${entry.state}`, 'data-txn-id': String(entry.txn_id) });
  const head = el('div', { class: 'run-movement' }, movementLine(entry));
  const actions = el('div', { class: 'run-actions' });
  li.append(head);
  if (entry.state === 'linked') {
    li.append(el('div', { class: 'run-link' },
      el('span', { class: 'run-arrow', 'aria-hidden': 'true', text: '→' }),
      el('ul', { class: 'run-invoices', 'aria-label': 'Paid invoices' }, ...entry.invoices.map((inv) => el('li', {},
        invoiceLink(inv), ' ',
        el('span', { class: 'run-company', text: inv.company_name || 'No company' }), ' ',
        inv.total_amount != null ? el('span', { class: 'money', text: formatMoney(inv.total_amount) }) : null,
        inv.amount != null && inv.total_amount != null && toCents(inv.amount) !== toCents(inv.total_amount)
          ? el('span', { class: 'muted', text: ` · ${formatMoney(inv.amount)} of it` }) : null)))));
    const meta = [];
    if (entry.by === 'auto') {
      meta.push(`Score ${score(entry.score)}`);
      meta.push(basisText(entry.basis) ? `fits ${basisText(entry.basis)}` : 'fits the total');
      // Instalments linked together: undoing this one leaves the others linked.
      const others = (entry.other_txn_ids || []).length;
      if (others) meta.push(`with ${plural(others, 'other payment', 'other payments')}`);
    } else {
      meta.push('Linked by you');
    }
    li.append(el('p', { class: 'run-meta', text: meta.join(' · ') }));
    const undo = el('button', { type: 'button', class: 'button small', text: 'Undo', 'data-action': 'undo',
      'aria-label': `Undo the link of ${sizeText(entry.amount)} to ${invoicesText(entry.invoices)}` });
    undo.addEventListener('click', async () => {
      if (await undoLink(entry, entry.invoices)) {
        entry.state = 'waiting';
        entry.note = 'Link undone: the movement waits for the next run, or for a link by hand.';
        drawRun();
        await refreshAll();
        focusNear($(where), entry.txn_id, 0, null);
      } else {
        undo.focus();
      }
    });
    actions.append(undo);
  } else {
    if (entry.note) li.append(el('p', { class: 'run-meta', text: entry.note }));
    const link = el('button', { type: 'button', class: 'button small', text: 'Link by hand', 'data-action': 'link',
      'aria-label': `Link the payment of ${sizeText(entry.amount)} by hand` });
    link.addEventListener('click', async () => {
      const answer = await linkByHand(entry);
      if (!answer) return link.focus();
      say(answer.text);
      entry.state = 'linked';
      entry.by = 'manual';
      entry.invoices = answer.rows.map((row) => ({ ...row.record, amount: null }));
      entry.note = '';
      drawRun();
      await refreshAll();
      focusNear($(where), entry.txn_id, 0, null);
    });
    actions.append(link);
  }
  li.append(actions);
  return li;
}

function drawRun() {
  if (!run) return;
  const fill = (id, countId, entries, empty) => {
    $(countId).textContent = String(entries.length);
    $(id).replaceChildren(...(entries.length ? entries.map((e) => runItem(e, id))
      : [el('li', { class: 'muted run-empty', text: empty })]));
  };
  fill('run-linked', 'run-linked-count', run.linked, 'Nothing was linked automatically.');
  fill('run-nocand', 'run-nocand-count', run.noCandidates, 'Every payment examined had a candidate.');
}

function showRun(data) {
  run = {
    linked: (data.linked || []).map((e) => ({ ...e, state: 'linked', by: 'auto' })),
    noCandidates: (data.no_candidates || []).map((e) => ({ ...e, state: 'waiting' })),
  };
  const errors = $('run-errors');
  errors.replaceChildren(...(data.errors || []).map((text) => el('li', { text })));
  errors.hidden = !(data.errors || []).length;
  drawRun();
  runBox.hidden = false;
}

async function runMatching(event) {
  event.preventDefault();
  const button = $('run-matching');
  button.disabled = true;
  button.textContent = 'Matching…';
  try {
    // A server that only knows the plain form answers with a redirect: the notice waits in the
    // cookie for the page it names.
    const response = await fetch(runForm.action, { method: 'POST', headers: { Accept: 'application/json' }, redirect: 'manual' });
    if (response.type === 'opaqueredirect') {
      window.location.assign('/import/');
      return;
    }
    const data = await readJson(response);
    if (!response.ok || !data || data.message === undefined) {
      say((data && (data.error || data.message)) || `Matching could not run: the server answered ${response.status}.`, 'bad');
    } else {
      say(data.message, data.category === 'success' ? 'ok' : data.category === 'error' ? 'bad' : 'warn');
      showRun(data);
    }
  } catch (error) {
    say(`Matching could not run: ${error.message}`, 'bad');
  } finally {
    button.disabled = false;
    button.textContent = 'Run matching';
  }
  await refreshAll();
}

// ------------------------------------------------------------------ to review

// Runs one decision with every button of the list held, then draws the list again: a confirmed
// invoice also leaves the other movements' candidates.
async function decide(button, url, body) {
  const card = button.closest('[data-txn-id]');
  const txnId = card?.dataset.txnId;
  const index = indexIn(card);
  for (const b of list.querySelectorAll('button')) b.disabled = true;
  const label = button.textContent;
  button.textContent = 'Working…';
  const { ok, text } = await postJson(url, body);
  say(text, ok ? 'ok' : 'bad');
  button.textContent = label;
  await refreshAll();
  focusNear(list, txnId, index, $('review-title'));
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
  const basis = basisText(candidate.basis);
  return el('tr', { 'data-invoice-id': String(candidate.invoice_id) },
    el('td', { class: 'mono c-pdf', text: `#${candidate.pdf_number}` }),
    el('td', { class: 'company c-company', text: candidate.company_name || '—' }),
    el('td', { class: 'nowrap c-date', text: formatDate(candidate.invoice_date) }),
    el('td', { class: 'num money c-total' }, formatMoney(candidate.total_amount),
      basis ? el('span', { class: 'basis', text: basis }) : null),
    el('td', { class: 'days c-days', text: daysText(candidate.invoice_date, entry.bank_date) }),
    el('td', { class: 'num c-score', 'data-label': 'Date', text: score(candidate.date_score) }),
    el('td', { class: 'num c-score', 'data-label': 'Name', text: score(candidate.name_score) }),
    el('td', { class: 'num combined c-score', 'data-label': 'Score', text: score(candidate.combined_score) }),
    el('td', { class: 'c-action' }, confirm));
}

function sumOf(values) {
  let sum = 0n;
  for (const v of values) sum += absCents(toCents(v) ?? 0n);
  return sum;
}

// The bases that only repeat what a group's title says.
const GROUP_WORDS = new Set(['several invoices', 'instalments']);

// A group the engine offers as one payment of several invoices, or one invoice paid in parts.
function groupCard(entry, group) {
  const invoices = group.invoices || [];
  const movements = group.movements || [];
  const together = group.kind !== 'instalments';
  const title = together
    ? `${plural(invoices.length, 'invoice', 'invoices')} paid together`
    : `Paid in ${movements.length} instalments`;
  const members = together
    ? invoices.map((c) => el('li', {}, el('span', { class: 'mono', text: `#${c.pdf_number}` }), ' ',
      el('span', { class: 'group-company', text: c.company_name || 'No company' }), ' ',
      el('span', { class: 'muted nowrap', text: formatDate(c.invoice_date) }), ' ',
      el('span', { class: 'money', text: formatMoney(c.total_amount) }),
      basisText(c.basis) && c.basis !== group.basis ? el('span', { class: 'basis', text: basisText(c.basis) }) : null))
    : movements.map((m) => el('li', {}, movementLine(m)));
  const sum = together ? sumOf(invoices.map((c) => c.total_amount)) : sumOf(movements.map((m) => m.amount));
  const against = together
    ? ['this payment', absCents(toCents(entry.amount) ?? 0n)]
    : [`invoice #${invoices[0]?.pdf_number ?? ''}`, sumOf(invoices.map((c) => c.total_amount))];
  const confirm = el('button', {
    type: 'button', class: 'button small primary', text: 'Confirm group', 'data-action': 'confirm-group',
    'aria-label': together
      ? `Confirm that this payment pays ${invoicesText(invoices)}`
      : `Confirm that ${movements.length} payments pay invoice #${invoices[0]?.pdf_number ?? ''}`,
  });
  confirm.addEventListener('click', () => decide(confirm, '/import/match/link',
    { txn_ids: group.txn_ids, invoice_ids: group.invoice_ids }));
  return el('div', { class: 'recon-group', 'data-kind': group.kind },
    el('div', { class: 'group-head' },
      el('strong', { text: title }),
      !together && invoices[0] ? el('span', {}, ' of ', invoiceLink(invoices[0]), ` ${invoices[0].company_name || ''}`) : null,
      el('span', { class: 'muted', text: [GROUP_WORDS.has(group.basis) ? '' : group.basis, `score ${score(group.combined_score)}`].filter(Boolean).join(' · ') })),
    el('ul', { class: 'group-members' }, ...members),
    el('div', { class: 'group-foot' },
      el('span', { class: 'group-sum' }, 'Sum ', el('strong', { class: 'money', text: money(sum) }),
        ` · ${against[0]} `, el('span', { class: 'money', text: money(against[1]) })),
      confirm));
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
  const byHand = el('button', { type: 'button', class: 'button small', text: 'Link by hand', 'data-action': 'link',
    'aria-label': `Link the payment of ${sizeText(entry.amount)} by hand` });
  byHand.addEventListener('click', () => openLink(entry, byHand));

  const head = el('div', { class: 'recon-item-head' },
    el('div', { class: 'recon-movement' },
      el('span', { class: 'recon-amount money', text: sizeText(entry.amount) }),
      el('span', { class: 'nowrap', text: entry.bank_date ? formatDate(entry.bank_date) : 'no date' }),
      el('span', { class: 'recon-reason', text: entry.reason || '(no description)' }),
      entry.movement ? el('span', { class: 'muted', text: entry.movement }) : null),
    el('div', { class: 'recon-item-actions' }, byHand, dismiss));

  const candidates = entry.candidates || [];
  const groups = entry.groups || [];
  const body = [];
  if (candidates.length === 0 && groups.length === 0) {
    body.push(el('p', { class: 'muted recon-none', text: 'No invoice fits this payment any more. Link it by hand, dismiss it, or run matching again after adding the invoice.' }));
  }
  if (candidates.length) {
    body.push(el('table', { class: 'register recon-candidates' },
      el('thead', {}, el('tr', {},
        el('th', { text: '# PDF' }), el('th', { text: 'Company' }), el('th', { text: 'Invoice date' }),
        el('th', { class: 'num', text: 'Total' }), el('th', { text: 'Days' }),
        el('th', { class: 'num', text: 'Date score', title: '1 on the invoice date, falling to 0 at the end of the date window' }),
        el('th', { class: 'num', text: 'Name likeness', title: 'How alike the payment description and the company name are, 0 to 1' }),
        el('th', { class: 'num', text: 'Score', title: 'The combined score the decision uses' }),
        el('th', {}, el('span', { class: 'visually-hidden', text: 'Action' })))),
      el('tbody', {}, ...candidates.map((c) => candidateRow(entry, c)))));
  }
  if (groups.length) body.push(el('div', { class: 'recon-groups' }, ...groups.map((g) => groupCard(entry, g))));
  return el('article', { class: 'recon-item', 'data-txn-id': String(entry.txn_id), 'aria-label': `Payment of ${sizeText(entry.amount)}` },
    head, ...body);
}

let reviewEntries = [];

async function loadReview() {
  // The movements page shares the statements' panel but has no review list.
  if (!list) return;
  list.setAttribute('aria-busy', 'true');
  try {
    const response = await fetch('/import/match/ambiguous', { headers: { Accept: 'application/json' } });
    const data = (await readJson(response)) || {};
    if (!response.ok) {
      list.replaceChildren(el('p', { class: 'recon-bad recon-empty', text: data.error || `The list could not be loaded (status ${response.status}).` }));
      return;
    }
    reviewEntries = data.transactions || [];
    const count = $('review-count');
    count.textContent = String(reviewEntries.length);
    count.hidden = reviewEntries.length === 0;
    if (reviewEntries.length === 0) {
      list.replaceChildren(el('p', { class: 'muted recon-empty', text: 'Nothing to review.' }));
    } else {
      list.replaceChildren(...reviewEntries.map(entryCard));
    }
  } catch (error) {
    list.replaceChildren(el('p', { class: 'recon-bad recon-empty', text: `The list could not be loaded: ${error.message}` }));
  } finally {
    list.setAttribute('aria-busy', 'false');
  }
}

// ------------------------------------------------------------------ dismissed

let dismissedEntries = [];

function dismissedRow(m) {
  const restore = el('button', { type: 'button', class: 'button small', text: 'Restore', 'data-action': 'restore',
    'aria-label': `Restore the movement of ${sizeText(m.amount)}` });
  const byHand = el('button', { type: 'button', class: 'button small', text: 'Link by hand', 'data-action': 'link',
    'aria-label': `Link the movement of ${sizeText(m.amount)} by hand` });
  restore.addEventListener('click', async () => {
    const index = indexIn(restore.closest('[data-txn-id]'));
    if (!(await restoreMovement(m))) return restore.focus();
    await refreshAll();
    focusNear(dismissedList, m.txn_id, index, $('dismissed-title'));
  });
  byHand.addEventListener('click', () => openLink(m, byHand));
  return el('li', { class: 'dismissed-item', 'data-txn-id': String(m.txn_id) },
    el('div', { class: 'run-movement' }, movementLine(m), m.movement ? el('span', { class: 'muted', text: m.movement }) : null),
    el('div', { class: 'run-actions' }, restore, byHand));
}

async function loadDismissed() {
  if (!dismissedList) return;
  dismissedList.setAttribute('aria-busy', 'true');
  try {
    const data = await getJson('/import/match/dismissed');
    dismissedEntries = data.transactions || [];
    $('dismissed-count').textContent = String(dismissedEntries.length);
    dismissedList.replaceChildren(dismissedEntries.length
      ? el('ol', { class: 'run-list' }, ...dismissedEntries.map(dismissedRow))
      : el('p', { class: 'muted recon-empty', text: 'No movement is dismissed.' }));
  } catch (error) {
    dismissedList.replaceChildren(el('p', { class: 'recon-bad recon-empty', text: `The list could not be loaded: ${error.message}` }));
  } finally {
    dismissedList.setAttribute('aria-busy', 'false');
  }
}

// Both lists of movements; the statements' list calls it after deleting a statement.
export function loadList() {
  return Promise.all([loadReview(), loadDismissed()]);
}

// ------------------------------------------------------------------ link by hand from a list

async function openLink(movement, opener) {
  const answer = await linkByHand(movement);
  if (!answer) {
    opener?.focus();
    return;
  }
  say(answer.text);
  // Any run result that names this movement shows it linked now.
  for (const entry of run ? [...run.linked, ...run.noCandidates] : []) {
    if (entry.txn_id === movement.txn_id) {
      Object.assign(entry, { state: 'linked', by: 'manual', note: '',
        invoices: answer.rows.map((row) => ({ ...row.record, amount: null })) });
    }
  }
  drawRun();
  const card = opener?.closest('[data-txn-id]');
  const inReview = card?.parentElement === list;
  const inDismissed = Boolean(card && dismissedList.contains(card));
  const index = indexIn(card);
  await refreshAll();
  if (inReview) focusNear(list, movement.txn_id, index, $('review-title'));
  else if (inDismissed) focusNear(dismissedList, movement.txn_id, index, $('dismissed-title'));
  else $('review-title').focus();
}

// The ledger page links here with ?link=<movement id>: the dialog opens for that movement.
async function linkFromAddress() {
  const params = new URLSearchParams(window.location.search);
  const wanted = Number(params.get('link'));
  if (!Number.isInteger(wanted) || wanted <= 0) return;
  const known = [...reviewEntries, ...dismissedEntries].find((m) => m.txn_id === wanted);
  params.delete('link');
  const rest = params.toString();
  window.history.replaceState(null, '', `${window.location.pathname}${rest ? `?${rest}` : ''}${window.location.hash}`);
  section.scrollIntoView({ block: 'start' });
  await openLink(known || { txn_id: wanted, amount: null, bank_date: null, reason: `Movement ${wanted}` }, null);
}

// ------------------------------------------------------------------ start

if (runForm) runForm.addEventListener('submit', runMatching);
if (list) {
  loadList().then(linkFromAddress);
  for (const node of document.querySelectorAll('[data-count]')) markZero(node);
  // A count the page could not fill (an older server) is filled from the counts endpoint.
  if ([...document.querySelectorAll('[data-count]')].some((node) => node.textContent.trim() === '')) refreshCounts();
}
