// The dashboard's selection and what is done to it: validate, export, read again, delete (with a
// way back). The selection is kept in the tab's session storage for the filter in force, so it
// survives paging and sorting; another filter starts a new one. "All that match" is kept as the
// filter and the count the page showed, and the server refuses it if the data changed meanwhile.
import { readJson } from './dom.js';

const bar = document.getElementById('bulk-bar');
const KEY = 'fenra-dashboard-selection';
const UNDO_KEY = 'fenra-dashboard-undo';
const SAID_KEY = 'fenra-dashboard-said';
const counts = new Intl.NumberFormat('en-US');

function plural(n, one, many) {
  return `${counts.format(n)} ${n === 1 ? one : many}`;
}

function loadSelection(filter) {
  try {
    const saved = JSON.parse(sessionStorage.getItem(KEY) || 'null');
    if (saved && saved.filter === filter) return { filter, ids: new Set(saved.ids), all: Boolean(saved.all) };
  } catch {
    // Unreadable: a fresh selection.
  }
  return { filter, ids: new Set(), all: false };
}

function saveSelection(sel) {
  try {
    sessionStorage.setItem(KEY, JSON.stringify({ filter: sel.filter, ids: [...sel.ids], all: sel.all }));
  } catch {
    // Storage refused: the selection lasts as long as the page.
  }
}

async function post(url, body) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return response;
}

function setup() {
  const filterText = bar.dataset.filter || '{}';
  const total = Number(bar.dataset.total || 0);
  const sel = loadSelection(filterText);
  const rowBoxes = [...document.querySelectorAll('#register .row-select')];
  const pageBox = document.getElementById('select-page');
  const countLine = document.getElementById('bulk-count');
  const allButton = document.getElementById('bulk-all');
  const progress = document.getElementById('bulk-progress');
  const actions = [...bar.querySelectorAll('.bulk-actions button')];

  const selectedCount = () => (sel.all ? total : sel.ids.size);
  const body = () => (sel.all ? { filter: JSON.parse(filterText), count: total } : { ids: [...sel.ids] });

  function say(text, isError = false) {
    progress.hidden = !text;
    progress.textContent = text || '';
    progress.classList.toggle('error', isError);
    progress.setAttribute('role', isError ? 'alert' : 'status');
  }

  function render() {
    for (const box of rowBoxes) {
      box.checked = sel.all || sel.ids.has(Number(box.value));
      box.closest('tr')?.classList.toggle('selected', box.checked);
    }
    const onPage = rowBoxes.filter((b) => b.checked).length;
    if (pageBox) {
      pageBox.checked = rowBoxes.length > 0 && onPage === rowBoxes.length;
      pageBox.indeterminate = onPage > 0 && onPage < rowBoxes.length;
    }
    const n = selectedCount();
    bar.hidden = n === 0 && progress.hidden;
    countLine.textContent = sel.all
      ? `All ${plural(n, 'invoice', 'invoices')} that match the filter are selected.`
      : `${plural(n, 'invoice', 'invoices')} selected${sel.ids.size > onPage ? ` (${counts.format(onPage)} on this page)` : ''}.`;
    // Offered once the whole page is chosen and more rows match than the page shows.
    const offerAll = !sel.all && rowBoxes.length > 0 && onPage === rowBoxes.length && total > sel.ids.size;
    allButton.hidden = !offerAll;
    allButton.textContent = offerAll ? `Select all ${counts.format(total)} that match the filter` : '';
    for (const button of actions) button.disabled = n === 0 && button.id !== 'bulk-clear';
    saveSelection(sel);
  }

  // Leaving "all that match" for a list of ids: the server gives them, as they are now.
  async function materialise() {
    const response = await post('/api/bulk/ids', body());
    const answer = await readJson(response, {});
    if (!response.ok || !answer.ok) throw new Error(answer.error || `The server answered ${response.status}.`);
    sel.all = false;
    sel.ids = new Set(answer.ids);
    return answer.ids;
  }

  for (const box of rowBoxes) {
    box.addEventListener('change', async () => {
      const id = Number(box.value);
      try {
        if (sel.all && !box.checked) await materialise();
      } catch (err) {
        say(err.message, true);
        render();
        return;
      }
      if (box.checked) sel.ids.add(id);
      else sel.ids.delete(id);
      render();
    });
  }
  pageBox?.addEventListener('change', async () => {
    if (sel.all && !pageBox.checked) {
      sel.all = false;
      sel.ids.clear();
    } else {
      for (const box of rowBoxes) {
        if (pageBox.checked) sel.ids.add(Number(box.value));
        else sel.ids.delete(Number(box.value));
      }
    }
    render();
  });
  allButton.addEventListener('click', () => {
    sel.all = true;
    sel.ids.clear();
    render();
    countLine.focus?.();
  });
  document.getElementById('bulk-clear').addEventListener('click', () => {
    sel.all = false;
    sel.ids.clear();
    say('');
    render();
    pageBox?.focus();
  });

  function reloadSaying(text) {
    try {
      sessionStorage.setItem(SAID_KEY, text);
    } catch {
      // Not said after the reload.
    }
    location.reload();
  }

  async function run(button, work) {
    for (const b of actions) b.disabled = true;
    try {
      await work();
    } catch (err) {
      say(err.message || String(err), true);
      render();
      button.focus();
    }
  }

  async function answerOf(response) {
    const answer = await readJson(response, {});
    if (!response.ok || !answer.ok) throw new Error(answer.error || `The server answered ${response.status}.`);
    return answer;
  }

  document.getElementById('bulk-validate').addEventListener('click', (event) =>
    run(event.currentTarget, async () => {
      say('Validating…');
      const answer = await answerOf(await post('/api/bulk/validate', body()));
      sel.all = false;
      sel.ids.clear();
      saveSelection(sel);
      reloadSaying(answer.message);
    }));

  document.getElementById('bulk-export').addEventListener('click', (event) =>
    run(event.currentTarget, async () => {
      say('Preparing the workbook…');
      const response = await post('/api/bulk/export', body());
      if (!response.ok) await answerOf(response);
      const blob = await response.blob();
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = 'fenra_export.xlsx';
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
      say(`Exported ${plural(selectedCount(), 'invoice', 'invoices')}.`);
      render();
    }));

  document.getElementById('bulk-read').addEventListener('click', (event) =>
    run(event.currentTarget, async () => {
      const ids = sel.all ? await materialise() : [...sel.ids];
      let done = 0;
      let failed = 0;
      // A few at a time: each reading can take seconds of OCR, and the page says how far it came.
      for (let i = 0; i < ids.length; i += 2) {
        say(`Reading again: ${counts.format(done)} of ${counts.format(ids.length)}…`);
        const answer = await answerOf(await post('/api/bulk/read-again', { ids: ids.slice(i, i + 2) }));
        done += answer.results.length;
        failed += answer.failed;
      }
      sel.ids.clear();
      saveSelection(sel);
      reloadSaying(`Read again: ${plural(done - failed, 'invoice', 'invoices')}` +
        (failed ? `; ${plural(failed, 'could not be read', 'could not be read')} (see their pages).` : '.'));
    }));

  const dialog = document.getElementById('bulk-confirm');
  document.getElementById('bulk-delete').addEventListener('click', (event) => {
    const n = selectedCount();
    document.getElementById('bulk-confirm-title').textContent = `Delete ${plural(n, 'invoice', 'invoices')}?`;
    document.getElementById('bulk-confirm-text').textContent =
      `${plural(n, 'invoice', 'invoices')} will leave the register. You can undo this for a few minutes.`;
    document.getElementById('bulk-confirm-delete').textContent = `Delete ${plural(n, 'invoice', 'invoices')}`;
    const opener = event.currentTarget;
    dialog.returnValue = '';
    dialog.showModal();
    dialog.addEventListener('close', function onClose() {
      dialog.removeEventListener('close', onClose);
      if (dialog.returnValue !== 'delete') {
        opener.focus();
        return;
      }
      run(opener, async () => {
        say('Deleting…');
        const answer = await answerOf(await post('/api/bulk/delete', body()));
        try {
          sessionStorage.setItem(UNDO_KEY, JSON.stringify({
            token: answer.undo_token,
            message: answer.message,
            until: Date.now() + answer.undo_seconds * 1000,
          }));
        } catch {
          // No undo offered after the reload.
        }
        sel.all = false;
        sel.ids.clear();
        saveSelection(sel);
        location.reload();
      });
    });
  });

  render();
}

// The way back from the last deletion, offered on the dashboard until it is used, dismissed or
// too old.
function offerUndo() {
  const undoBar = document.getElementById('undo-bar');
  if (!undoBar) return;
  let saved = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(UNDO_KEY) || 'null');
  } catch {
    saved = null;
  }
  if (!saved || !saved.token || Date.now() > saved.until) {
    sessionStorage.removeItem(UNDO_KEY);
    return;
  }
  const text = document.getElementById('undo-text');
  const button = document.getElementById('undo-delete');
  text.textContent = saved.message;
  undoBar.hidden = false;
  button.focus();
  const hideAt = setTimeout(() => {
    undoBar.hidden = true;
    sessionStorage.removeItem(UNDO_KEY);
  }, saved.until - Date.now());
  document.getElementById('undo-dismiss').addEventListener('click', () => {
    clearTimeout(hideAt);
    undoBar.hidden = true;
    sessionStorage.removeItem(UNDO_KEY);
    document.getElementById('results')?.focus();
  });
  button.addEventListener('click', async () => {
    button.disabled = true;
    const response = await post('/api/bulk/undo-delete', { undo_token: saved.token });
    const answer = await readJson(response, {});
    sessionStorage.removeItem(UNDO_KEY);
    if (!response.ok || !answer.ok) {
      text.textContent = answer.error || `The server answered ${response.status}.`;
      button.hidden = true;
      return;
    }
    try {
      sessionStorage.setItem(SAID_KEY, answer.message);
    } catch {
      // Not said after the reload.
    }
    location.reload();
  });
}

// What the last action said before the page reloaded to show its result.
function sayAfterReload() {
  const text = sessionStorage.getItem(SAID_KEY);
  sessionStorage.removeItem(SAID_KEY);
  const line = document.getElementById('bulk-progress');
  if (!text || !line || !bar) return;
  line.textContent = text;
  line.hidden = false;
  bar.hidden = false;
}

if (bar) {
  sayAfterReload();
  setup();
  offerUndo();
}
