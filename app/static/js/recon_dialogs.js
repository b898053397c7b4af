// What the import page and the invoice editor share for bank reconciliation: exact sums of money
// in cents, the question before an undo, and the dialog that links payments and invoices by hand.
// The dialogs are built here rather than in the templates: only a page with script can use them.
import { formatMoney, formatDate } from './format.js';
import { el, readJson } from './dom.js';

// ------------------------------------------------------------------ money as whole cents

// "1234.50", "-12.3" or 7 → cents as a BigInt; null for no amount. The server writes two fraction
// digits; sums of many amounts can be wider than one amount, so they are never added as doubles.
export function toCents(value) {
  if (value === null || value === undefined) return null;
  const m = /^\s*([+-]?)(\d*)(?:\.(\d*))?\s*$/.exec(String(value));
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) return null;
  const cents = BigInt(m[2] || '0') * 100n + BigInt(((m[3] ?? '') + '00').slice(0, 2));
  return m[1] === '-' ? -cents : cents;
}

export const absCents = (c) => (c < 0n ? -c : c);

export function centsText(c) {
  const a = absCents(c);
  return `${c < 0n ? '-' : ''}${a / 100n}.${String(a % 100n).padStart(2, '0')}`;
}

export const money = (c) => formatMoney(centsText(c));

// A movement's amount without its sign: some lists give it signed, others as its size, and the
// pages show every movement the same way.
export function sizeText(amount) {
  const cents = toCents(amount);
  return cents === null ? formatMoney(amount) : money(absCents(cents));
}

// What to ask when `paid` (cents) is set against what is `due`: nothing when the payment covers it,
// else the shortfall and the answer offered first. A shortfall of up to 5 % of what is due is a
// bank fee, a withholding or rounding, and settles; a larger one is a payment on account.
export function settleQuestion(paid, due) {
  if (paid === null || due === null || paid >= due) return null;
  const short = due - paid;
  return { short, settles: short * 20n <= absCents(due) };
}

export const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// ------------------------------------------------------------------ requests

export { readJson };

// Posts a JSON body; the answer's message in words whatever went wrong.
export async function postJson(url, body) {
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body),
    });
    const data = (await readJson(response)) || {};
    const text = data.message || data.error || `The server answered ${response.status}.`;
    return { ok: response.ok && data.success !== false && data.ok !== false, text, data };
  } catch (error) {
    return { ok: false, text: `The request failed: ${error.message}`, data: {} };
  }
}

export async function getJson(url) {
  const response = await fetch(url, { headers: { Accept: 'application/json' } });
  const data = await readJson(response);
  if (!response.ok || !data) {
    throw new Error((data && (data.error || data.message)) || `the server answered ${response.status}`);
  }
  return data;
}

// ------------------------------------------------------------------ words shared by both pages

const STATUS_WORDS = {
  unmatched: 'Waiting',
  no_candidate: 'No candidate',
  ambiguous: 'To review',
  auto: 'Linked automatically',
  manual: 'Linked by you',
  dismissed: 'Dismissed',
};
export const statusWord = (status) => STATUS_WORDS[status] || status || '';

// The way an amount fits, as said beside it; nothing for the plain total.
export function basisText(basis) {
  if (!basis || basis === 'total') return '';
  return String(basis);
}

// "2024-04-03 · 150.00 € · PAGO ACME": a movement in one line.
export function movementLine(m) {
  return el('span', { class: 'movement-line' },
    el('span', { class: 'nowrap', text: m.bank_date ? formatDate(m.bank_date) : 'no date' }),
    el('span', { class: 'movement-amount money', text: m.amount != null ? sizeText(m.amount) : 'amount unknown' }),
    el('span', { class: 'movement-reason', text: m.reason || '(no description)' }));
}

// ------------------------------------------------------------------ the question before an undo

let confirmSerial = 0;

// Asks with a modal dialog; resolves true for the confirming button, false for cancel or Escape.
// The focus starts on Cancel, so Enter alone never undoes anything.
export function askConfirm({ title, text, note = '', confirmLabel, danger = false }) {
  const id = `recon-confirm-${++confirmSerial}`;
  const cancel = el('button', { type: 'submit', value: 'cancel', class: 'button', text: 'Cancel', autofocus: true });
  const confirm = el('button', {
    type: 'submit', value: 'confirm', class: `button ${danger ? 'danger' : 'primary'}`, text: confirmLabel,
  });
  const dialog = el('dialog', { class: 'confirm-dialog recon-confirm', 'aria-labelledby': `${id}-title`, 'aria-describedby': `${id}-text` },
    el('form', { method: 'dialog' },
      el('h2', { id: `${id}-title`, text: title }),
      el('p', { id: `${id}-text`, text }),
      note ? el('p', { class: 'muted', text: note }) : null,
      el('div', { class: 'dialog-actions' }, cancel, confirm)));
  document.body.append(dialog);
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      const yes = dialog.returnValue === 'confirm';
      dialog.remove();
      resolve(yes);
    });
    dialog.returnValue = '';
    dialog.showModal();
    cancel.focus();
  });
}

// ------------------------------------------------------------------ linking by hand

let linkSerial = 0;

// One dialog for both directions. `side` names what the rows are: "invoices" (one payment, pick the
// invoices it pays) or "movements" (one invoice, pick the payments that pay it). `fixed` is the
// amount on the other side ({cents, label}; null when unknown). `load(q)` resolves to rows
// {id, title, meta, amount, note, cents}: `cents` is what the row counts for in the sum.
// `load` may instead resolve to {rows, fixed, subject} when it learns the other side on the way.
// `submit(ids, settle)` posts the link and resolves to {ok, text}. Resolves to the successful
// answer with the ticked `rows`, or null when the user cancelled.
export function pickAndLink({ title, subject, side, fixed: knownFixed, searchLabel, placeholder, load, submit, submitLabel = 'Link' }) {
  const id = `recon-link-${++linkSerial}`;
  let fixed = knownFixed;
  const selected = new Map(); // id → row, in the order they were ticked
  let shown = [];
  let searchSerial = 0;
  let timer = null;
  let answer = null;

  const search = el('input', { type: 'search', id: `${id}-q`, class: 'link-search', placeholder, autocomplete: 'off', spellcheck: false });
  const results = el('div', { class: 'link-results', id: `${id}-results`, 'aria-label': side === 'invoices' ? 'Open invoices' : 'Bank movements', 'aria-busy': 'true' });
  results.setAttribute('role', 'group');
  const summary = el('div', { class: 'link-summary', id: `${id}-summary` });
  const settleName = `${id}-settle`;
  const settleYes = el('input', { type: 'radio', name: settleName, value: 'settle', id: `${id}-settle-yes` });
  const settleNo = el('input', { type: 'radio', name: settleName, value: 'part', id: `${id}-settle-no` });
  const settleLegend = el('legend', {});
  const settleBox = el('fieldset', { class: 'link-settle', hidden: true },
    settleLegend,
    el('label', { class: 'link-choice', htmlFor: settleYes.id }, settleYes,
      el('span', { text: side === 'invoices'
        ? 'Settles the invoice(s) in full (bank fee, withholding, rounding)'
        : 'Settles the invoice in full (bank fee, withholding, rounding)' })),
    el('label', { class: 'link-choice', htmlFor: settleNo.id }, settleNo,
      el('span', { text: 'Part payment (the rest stays open)' })));
  const error = el('p', { class: 'link-error', role: 'alert' });
  const subjectBox = el('p', { class: 'link-subject' }, subject || '');
  const cancel = el('button', { type: 'submit', value: 'cancel', class: 'button', text: 'Cancel' });
  const go = el('button', { type: 'button', class: 'button primary', text: submitLabel, disabled: true, 'aria-describedby': summary.id });

  const dialog = el('dialog', { class: 'link-dialog', 'aria-labelledby': `${id}-title` },
    el('form', { method: 'dialog', class: 'link-form' },
      el('div', { class: 'link-head' },
        el('h2', { id: `${id}-title`, text: title }),
        subjectBox),
      el('label', { class: 'link-search-label', htmlFor: search.id, text: searchLabel }),
      search,
      results,
      summary,
      settleBox,
      error,
      el('div', { class: 'dialog-actions' }, cancel, go)));

  function sums() {
    let picked = 0n;
    for (const row of selected.values()) picked += row.cents;
    const paid = side === 'invoices' ? fixed?.cents ?? null : picked;
    const due = side === 'invoices' ? picked : fixed?.cents ?? null;
    return { picked, paid, due };
  }

  let lastQuestion = '';
  function updateSummary() {
    const { picked, paid, due } = sums();
    const pickedLabel = side === 'invoices' ? 'Selected invoices' : 'Selected payments';
    const lines = [[pickedLabel, selected.size ? `${money(picked)} (${selected.size})` : 'none']];
    if (fixed) lines.push([fixed.label, money(fixed.cents)]);
    let question = '';
    let settles = true;
    if (selected.size && paid !== null && due !== null) {
      const diff = paid - due;
      if (diff === 0n) lines.push(['Difference', 'none: the amounts agree']);
      else if (diff > 0n) lines.push(['Difference', `${money(diff)} more paid than due`]);
      const ask = settleQuestion(paid, due);
      if (ask) {
        lines.push(['Difference', `${money(ask.short)} less paid than due`]);
        question = `${centsText(paid)}/${centsText(due)}`;
        const several = side === 'invoices' && selected.size > 1;
        settleLegend.textContent = `${money(ask.short)} less is paid than ${several ? 'the invoices ask' : 'the invoice asks'}:`;
        settles = ask.settles;
      }
    }
    // The user's choice stands until the amounts ask another question.
    if (question !== lastQuestion && question) {
      settleYes.checked = settles;
      settleNo.checked = !settles;
    }
    lastQuestion = question;
    settleBox.hidden = question === '';
    summary.replaceChildren(el('dl', {}, ...lines.map(([k, v]) => el('div', {}, el('dt', { text: k }), el('dd', { text: v })))));
    go.disabled = selected.size === 0;
  }

  function rowNode(row) {
    const box = el('input', { type: 'checkbox', id: `${id}-row-${row.id}`, checked: selected.has(row.id) });
    box.addEventListener('change', () => {
      if (box.checked) selected.set(row.id, row);
      else selected.delete(row.id);
      error.textContent = '';
      updateSummary();
    });
    return el('label', { class: 'link-row', htmlFor: box.id, 'data-id': String(row.id) },
      box,
      el('span', { class: 'link-row-main' },
        el('span', { class: 'link-row-title', text: row.title }),
        row.meta ? el('span', { class: 'link-row-meta', text: row.meta }) : null),
      el('span', { class: 'link-row-amount' },
        el('span', { class: 'money', text: row.amount }),
        row.note ? el('span', { class: 'link-row-note', text: row.note }) : null));
  }

  function render(message) {
    // What is ticked stays in view, whatever the search shows now.
    const ids = new Set(shown.map((r) => r.id));
    const kept = [...selected.values()].filter((r) => !ids.has(r.id));
    const nodes = [...kept, ...shown].map(rowNode);
    if (message) nodes.push(el('p', { class: 'muted link-empty', text: message }));
    results.replaceChildren(...nodes);
  }

  async function runSearch() {
    const serial = ++searchSerial;
    results.setAttribute('aria-busy', 'true');
    try {
      const got = await load(search.value.trim());
      if (serial !== searchSerial) return;
      // A loader may also learn the other side's amount (a movement known only by its id).
      const rows = Array.isArray(got) ? got : got.rows;
      if (!Array.isArray(got)) {
        if (got.fixed && !fixed) fixed = got.fixed;
        if (got.subject && subjectBox) subjectBox.replaceChildren(got.subject);
        updateSummary();
      }
      shown = rows;
      const none = search.value.trim()
        ? `Nothing open matches “${search.value.trim()}”.`
        : side === 'invoices' ? 'No open invoice fits this payment.' : 'No movement can be linked to this invoice.';
      render(rows.length ? '' : none);
    } catch (err) {
      if (serial !== searchSerial) return;
      shown = [];
      render(`The list could not be loaded: ${err.message}`);
    } finally {
      if (serial === searchSerial) results.setAttribute('aria-busy', 'false');
    }
  }

  search.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(runSearch, 250);
  });
  // Enter searches now; in a dialog form it would otherwise close the dialog.
  search.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    clearTimeout(timer);
    runSearch();
  });

  go.addEventListener('click', async () => {
    if (selected.size === 0) return;
    const { paid, due } = sums();
    // Said whenever both sides are known, so the server never guesses which way a difference
    // goes; with one side unknown the server's own rule decides.
    let settle;
    if (paid !== null && due !== null) settle = settleQuestion(paid, due) ? settleYes.checked : true;
    go.disabled = true;
    const label = go.textContent;
    go.textContent = 'Linking…';
    error.textContent = '';
    const result = await submit([...selected.keys()], settle);
    go.textContent = label;
    if (result.ok) {
      answer = { ...result, rows: [...selected.values()] };
      dialog.close('linked');
    } else {
      error.textContent = result.text;
      go.disabled = false;
    }
  });

  document.body.append(dialog);
  updateSummary();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      clearTimeout(timer);
      dialog.remove();
      resolve(answer);
    });
    dialog.showModal();
    search.focus();
    runSearch();
  });
}
