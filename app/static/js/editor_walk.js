// The editor's keys, and its walk through the list it was opened from (the review inbox or a
// dashboard list): J and K for next and previous, Ctrl+Enter to validate and go on, E to edit the
// first field to check, ? for the list of keys. Only Ctrl+Enter acts while a field is being typed
// in: the other keys are letters someone may be typing.
import { saveAll, validateInvoice, firstFlaggedField } from './editor.js';

const root = document.getElementById('editor');
const $ = (id) => document.getElementById(id);
const walk = root.dataset.walk ? JSON.parse(root.dataset.walk) : null;
const status = $('walk-status');
const dialog = $('keys-dialog');

// The page's one polite announcement of where the walk is and what it did.
function announce(text) {
  status.textContent = '';
  // Set after a frame, so that the same words twice in a row are said twice.
  requestAnimationFrame(() => {
    status.textContent = text;
  });
}

const actionButtons = [$('save-next'), $('validate-next')].filter(Boolean);
let moving = false;

// Every save under way ends before the page is left: leaving would cut a request short.
async function leaveFor(url, { validate = false } = {}) {
  if (moving) return;
  moving = true;
  for (const button of actionButtons) button.disabled = true;
  const done = () => {
    moving = false;
    for (const button of actionButtons) button.disabled = false;
  };
  if (!(await saveAll())) {
    announce('Not saved: the field marked in red says why.');
    done();
    return;
  }
  if (validate && !(await validateInvoice())) {
    announce('Not validated: the reason is beside the Validated switch.');
    done();
    return;
  }
  if (!url) {
    announce(validate ? 'Validated.' : 'Saved.');
    done();
    return;
  }
  window.location.assign(url);
}

// After this invoice: the next of the list, or past the last one the inbox again (finished, or
// with the invoices passed over) or the dashboard list.
function afterThis() {
  return walk ? walk.next_url || walk.after_last_url : null;
}

function step(direction) {
  if (!walk) {
    announce('J and K walk a list: open the invoice from the review inbox or the dashboard.');
    return;
  }
  const url = direction > 0 ? walk.next_url : walk.previous_url;
  if (!url) {
    announce(direction > 0 ? 'This is the last invoice of the list.' : 'This is the first invoice of the list.');
    return;
  }
  leaveFor(url);
}

// Keys that type text there: J, K, E and ? belong to the field, not to the page.
function typingIn(el) {
  if (!el || el === document.body) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  if (el.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(el.type);
}

let returnFocus = null;
function openKeys() {
  if (dialog.open) return;
  returnFocus = document.activeElement;
  dialog.showModal();
  $('keys-close').focus();
}
dialog.addEventListener('close', () => {
  if (returnFocus && returnFocus !== document.body && returnFocus.isConnected) returnFocus.focus();
  returnFocus = null;
});
$('keys-close').addEventListener('click', () => dialog.close());
$('keys-open').addEventListener('click', openKeys);

document.addEventListener('keydown', (event) => {
  if (dialog.open) return; // its own keys: Escape closes it
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey) {
    event.preventDefault();
    leaveFor(afterThis(), { validate: true });
    return;
  }
  if (event.ctrlKey || event.metaKey || event.altKey || typingIn(event.target)) return;
  // While a region of the PDF is being boxed, the keys are the box's.
  if (document.querySelector('#region-tool[aria-pressed="true"], #qr-tool[aria-pressed="true"]')) return;
  switch (event.key) {
    case 'j':
    case 'J':
      event.preventDefault();
      step(1);
      break;
    case 'k':
    case 'K':
      event.preventDefault();
      step(-1);
      break;
    case 'e':
    case 'E': {
      const field = firstFlaggedField();
      if (!field) break;
      event.preventDefault();
      field.focus();
      field.select?.();
      break;
    }
    case '?':
      event.preventDefault();
      openKeys();
      break;
    default:
  }
});

if (walk) {
  $('save-next').addEventListener('click', () => leaveFor(afterThis()));
  $('validate-next').addEventListener('click', () => leaveFor(afterThis(), { validate: true }));
  // The links work without script; with it, a save under way ends first.
  for (const link of [$('walk-prev'), $('walk-next')]) {
    if (!link?.href) continue;
    link.addEventListener('click', (event) => {
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      leaveFor(link.href);
    });
  }
  // Arriving from the list: the focus on the invoice's heading, its place in the list said.
  $('editor-title').focus();
  announce(walk.position_text);
}
// Tests and scripts wait for this before they press keys.
root.dataset.keys = 'ready';
