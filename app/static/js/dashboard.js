// Dashboard: prune review lists once on load; the selection and its actions live in
// dashboard_bulk.js. The filters apply on
// Apply or Enter only (common.js): submitting on change reloaded the page under a keyboard user
// who was only moving through a list with the arrow keys.
import { rememberFocus } from './common.js';
import './dashboard_bulk.js';
import { formatCount } from './format.js';

const form = document.getElementById('filter-form');

async function cleanupIssues() {
  try {
    const response = await fetch('/api/cleanup-issues', { method: 'POST' });
    if (!response.ok) return;
    const result = await response.json();
    // Labels were computed before the cleanup; show the fresh ones when something changed.
    if (result.cleaned > 0 && !sessionStorage.getItem('fenra-cleanup-reloaded')) {
      sessionStorage.setItem('fenra-cleanup-reloaded', '1');
      // A notice is shown once: the reload would lose what the page came to say.
      const notices = document.querySelector('.notices');
      if (notices) sessionStorage.setItem('fenra-kept-notices', notices.outerHTML);
      rememberFocus(document.activeElement);
      location.reload();
      return;
    }
    sessionStorage.removeItem('fenra-cleanup-reloaded');
  } catch (err) {
    console.warn('cleanup failed', err);
  }
}

// The notices of the page before a cleanup reload, shown again on the reloaded page.
function restoreNotices() {
  const kept = sessionStorage.getItem('fenra-kept-notices');
  sessionStorage.removeItem('fenra-kept-notices');
  const main = document.getElementById('main');
  if (!kept || !main || main.querySelector('.notices')) return;
  const holder = document.createElement('div');
  holder.innerHTML = kept;
  const notices = holder.firstElementChild;
  if (!notices?.classList.contains('notices')) return;
  for (const button of notices.querySelectorAll('.notice-close')) {
    button.addEventListener('click', () => button.closest('.notice').remove());
  }
  main.prepend(notices);
}

// While the texts of earlier invoices are being indexed, the search does not yet find every word
// printed on them: say how far it has come, until it is done.
async function showTextIndexProgress() {
  const line = document.getElementById('text-index-progress');
  if (!line) return;
  try {
    const response = await fetch('/api/text-index');
    if (!response.ok) return;
    const p = await response.json();
    line.hidden = !p.running;
    if (!p.running) return;
    line.textContent = `Indexing invoice texts: ${formatCount(p.done)} of ${formatCount(p.total)}`;
    setTimeout(showTextIndexProgress, 2000);
  } catch (err) {
    console.warn('text index progress failed', err);
  }
}

if (form) {
  // Empty fields stay out of the address, so shared links stay short. Leaving them out of the
  // submitted data, rather than disabling them, keeps the form usable when the browser brings
  // the page back from its history.
  form.addEventListener('formdata', (event) => {
    for (const [name, value] of [...event.formData.entries()]) {
      if (value === '') event.formData.delete(name);
    }
  });
}
restoreNotices();
cleanupIssues();
showTextIndexProgress();
