// The editor's payment line: every bank movement that pays the invoice, with the part of it that
// goes to this invoice, how far the invoice is paid, and whether the link validated it. A payment
// can be undone (after confirmation) and one or several movements linked by hand. The fields the
// link changes (validated, payment date) are read again by the editor; its review marks stay.
import { formatMoney, formatDate } from './format.js';
import { el } from './dom.js';
import {
  toCents, absCents, sizeText, money, getJson, postJson, statusWord, basisText, movementLine, askConfirm, pickAndLink,
} from './recon_dialogs.js';

const $ = (id) => document.getElementById(id);
const root = $('editor');
const invoiceId = root?.dataset.invoiceId;
const body = $('payments-body');
const linkButton = $('link-payment');
const status = $('payments-status');

let info = null;

function say(text, bad = false) {
  status.textContent = text;
  status.classList.toggle('is-bad', bad);
}

const openCents = () => (info?.open_amount != null ? toCents(info.open_amount) : null);

function paymentItem(p) {
  const how = p.match_status === 'auto' ? 'linked automatically' : 'linked by you';
  const parts = [how];
  if (p.import_batch) parts.push(`statement ${p.import_batch}`);
  const allocated = toCents(p.allocated);
  if (allocated !== null && toCents(p.amount) !== null && absCents(allocated) !== absCents(toCents(p.amount))) {
    parts.push(`${formatMoney(p.allocated)} of it for this invoice`);
  }
  if (basisText(p.basis)) parts.push(basisText(p.basis));
  const undo = el('button', { type: 'button', class: 'button small', text: 'Undo', 'data-action': 'undo',
    'aria-label': `Undo the payment of ${sizeText(p.amount)}${p.bank_date ? ` on ${formatDate(p.bank_date)}` : ''}` });
  undo.addEventListener('click', () => undoPayment(p, undo));
  return el('li', { class: 'payment-item', 'data-txn-id': String(p.txn_id) },
    el('span', { class: 'payment-what' }, movementLine(p), el('span', { class: 'muted payment-how', text: parts.join(' · ') })),
    undo);
}

function render() {
  const payments = info.payments || [];
  const matched = info.reconciliation_status === 'matched';
  const open = openCents();
  const nodes = [];
  if (payments.length === 0 && !matched) {
    nodes.push(el('p', { class: 'editor-paid is-unpaid', id: 'editor-paid' },
      el('span', { class: 'muted', text: 'No bank payment is linked to this invoice.' })));
  } else {
    const line = el('p', { class: 'editor-paid', id: 'editor-paid' });
    const partial = !matched && open !== null && open > 0n;
    line.append(el('span', { class: `badge ${partial ? 'badge-part' : 'badge-matched'}`, text: partial ? 'Part paid' : 'Paid' }));
    if (partial) {
      const allocated = toCents(info.allocated) ?? 0n;
      line.append(` ${money(allocated)} of ${money(allocated + open)}, ${money(open)} open`);
    } else if (payments.length === 0) {
      // Paid by a link that holds no part (made before payments had parts): the movement alone.
      if (info.payment) line.append(' ', movementLine(info.payment));
    }
    if (info.validated_by_payment) line.append(el('span', { class: 'payment-validated', text: 'validated by the payment match' }));
    nodes.push(line);
    if (payments.length) nodes.push(el('ul', { class: 'payment-list', 'aria-label': 'Payments' }, ...payments.map(paymentItem)));
  }
  body.replaceChildren(...nodes);
  // Nothing left to pay: nothing more to link.
  linkButton.hidden = matched && (open === null || open <= 0n);
}

async function load() {
  try {
    info = await getJson(`/import/match/invoice/${invoiceId}`);
    render();
  } catch (error) {
    say(`The payments could not be loaded: ${error.message}`, true);
  }
}

// The validated flag and the payment date follow the link; the editor reads them again.
function changed() {
  document.dispatchEvent(new CustomEvent('fenra:invoice-changed'));
}

function focusAfter(index) {
  const buttons = [...body.querySelectorAll('.payment-item button')];
  const target = buttons[Math.min(index, buttons.length - 1)] || (!linkButton.hidden ? linkButton : null);
  if (target) {
    target.focus();
  } else {
    const section = $('editor-payments');
    section.tabIndex = -1;
    section.focus();
  }
}

async function undoPayment(p, button) {
  const index = [...body.querySelectorAll('.payment-item')].indexOf(button.closest('.payment-item'));
  const yes = await askConfirm({
    title: 'Undo this payment?',
    text: `The payment of ${sizeText(p.amount)}${p.bank_date ? ` on ${formatDate(p.bank_date)}` : ''}${
      p.reason ? ` (“${p.reason}”)` : ''} goes back to the waiting movements, and the invoice gets back its state before it unless other payments still cover part of it.`,
    note: 'Matching runs will not link the two again; you can still link them by hand.',
    confirmLabel: 'Undo payment',
    danger: true,
  });
  if (!yes) {
    button.focus();
    return;
  }
  button.disabled = true;
  const { ok, text } = await postJson('/import/match/unlink', { txn_id: p.txn_id });
  say(text, !ok);
  await load();
  changed();
  focusAfter(index);
}

function movementRow(m) {
  const amount = toCents(m.amount);
  return {
    id: m.txn_id,
    record: m,
    title: [m.bank_date ? formatDate(m.bank_date) : 'no date', m.reason || '(no description)'].join(' · '),
    meta: [statusWord(m.match_status), m.import_batch ? `statement ${m.import_batch}` : ''].filter(Boolean).join(' · '),
    amount: sizeText(m.amount),
    note: '',
    cents: amount === null ? 0n : absCents(amount),
  };
}

async function linkPayment() {
  const open = openCents();
  const answer = await pickAndLink({
    title: 'Link a payment to this invoice',
    subject: el('span', {}, document.querySelector('.editor-head h1')?.textContent.trim() || 'This invoice',
      open !== null ? el('span', { class: 'muted', text: ` · ${money(absCents(open))} open` }) : null),
    side: 'movements',
    fixed: open === null ? null : { cents: absCents(open), label: 'Open on the invoice' },
    searchLabel: 'Search the bank movements',
    placeholder: 'Reason, statement or amount',
    async load(q) {
      const params = new URLSearchParams({ invoice_id: String(invoiceId), limit: '50' });
      if (q) params.set('q', q);
      const data = await getJson(`/import/match/open-movements?${params}`);
      return (data.movements || []).map(movementRow);
    },
    submit: (ids, settle) => postJson('/import/match/link', { txn_ids: ids, invoice_id: Number(invoiceId), settle }),
  });
  if (!answer) {
    linkButton.focus();
    return;
  }
  say(answer.text);
  await load();
  changed();
  focusAfter(0);
}

if (root && body && linkButton) {
  linkButton.addEventListener('click', linkPayment);
  load();
}
