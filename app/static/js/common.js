// Shared by every page: notices can be dismissed, and a page that reloads itself for a sort, a
// filter or another page of rows gives the focus back to the control that asked for it, so a
// keyboard user does not start again from the top. Date fields take the user's own form.
import './date_fields.js';

for (const button of document.querySelectorAll('.notice-close')) {
  button.addEventListener('click', () => button.closest('.notice').remove());
}

// On a narrow screen the top bar's links fold into a menu; Escape closes it and gives the focus
// back to its button, a link chosen leaves the page anyway.
const menuButton = document.getElementById('menu-toggle');
if (menuButton) {
  const bar = menuButton.closest('.topbar');
  const setOpen = (open) => {
    bar.classList.toggle('is-open', open);
    menuButton.setAttribute('aria-expanded', String(open));
  };
  document.documentElement.classList.add('has-menu');
  menuButton.hidden = false;
  menuButton.addEventListener('click', () => {
    const open = menuButton.getAttribute('aria-expanded') !== 'true';
    setOpen(open);
    if (open) bar.querySelector('.mainnav a')?.focus();
  });
  bar.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && bar.classList.contains('is-open')) {
      setOpen(false);
      menuButton.focus();
    }
  });
  document.addEventListener('click', (event) => {
    if (bar.classList.contains('is-open') && !bar.contains(event.target)) setOpen(false);
  });
}

const FOCUS_KEY = 'fenra-return-focus';

// How a control is found again on the next page: its data-focus-key, its form field name, or its id.
function focusDescriptor(el) {
  if (!el || el === document.body) return null;
  if (el.dataset?.focusKey) return { key: el.dataset.focusKey };
  if (el.form && el.name && el.type !== 'submit') return { form: el.form.id, name: el.name };
  if (el.id) return { id: el.id };
  return null;
}

export function rememberFocus(el) {
  const descriptor = focusDescriptor(el);
  if (!descriptor) return;
  try {
    sessionStorage.setItem(FOCUS_KEY, JSON.stringify({ path: location.pathname, ...descriptor }));
  } catch {
    // Storage refused (private mode, quota): the page still works, the focus starts at the top.
  }
}

function findControl(saved) {
  if (saved.key) return document.querySelector(`[data-focus-key="${CSS.escape(saved.key)}"]`);
  if (saved.name) {
    const form = saved.form ? document.getElementById(saved.form) : null;
    const field = form?.elements.namedItem(saved.name);
    return field instanceof Element ? field : null;
  }
  if (saved.id) return document.getElementById(saved.id);
  return null;
}

function restoreFocus() {
  let saved = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(FOCUS_KEY) || 'null');
    sessionStorage.removeItem(FOCUS_KEY);
  } catch {
    return;
  }
  if (!saved || saved.path !== location.pathname) return;
  const control = findControl(saved);
  if (control && !control.disabled && control.type !== 'hidden') {
    control.focus();
  } else if (saved.key) {
    // The control is gone (the last page has no "Next"): the results are the next best place.
    document.getElementById('results')?.focus();
  }
}

document.addEventListener('click', (event) => {
  const link = event.target.closest?.('a[data-focus-key]');
  if (link && !event.defaultPrevented && event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey) {
    rememberFocus(link);
  }
});

// Captured on the document, so the focused control is read before any page script changes the form.
document.addEventListener('submit', (event) => {
  const form = event.target;
  if (!(form instanceof HTMLFormElement) || !form.hasAttribute('data-keep-focus')) return;
  const active = document.activeElement;
  rememberFocus(form.contains(active) && active !== form ? active : event.submitter);
}, true);

// Forms that apply on Apply or Enter: Enter on a choice list or a box submits too, as it does in a
// text field, while the arrow keys only move the choice.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || event.defaultPrevented || event.isComposing) return;
  const el = event.target;
  const form = el?.form;
  if (!form || !form.hasAttribute('data-keep-focus')) return;
  if (el.tagName === 'SELECT' || (el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio'))) {
    event.preventDefault();
    form.requestSubmit();
  }
});

restoreFocus();
