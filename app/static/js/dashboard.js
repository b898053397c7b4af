// Dashboard: prune review lists once on load and honour "only with issues". The filters apply on
// Apply or Enter only (common.js): submitting on change reloaded the page under a keyboard user
// who was only moving through a list with the arrow keys.
import { rememberFocus } from './common.js';

const form = document.getElementById('filter-form');

async function cleanupIssues() {
  try {
    const response = await fetch('/api/cleanup-issues', { method: 'POST' });
    if (!response.ok) return;
    const result = await response.json();
    // Labels were computed before the cleanup; show the fresh ones when something changed.
    if (result.cleaned > 0 && !sessionStorage.getItem('fenra-cleanup-reloaded')) {
      sessionStorage.setItem('fenra-cleanup-reloaded', '1');
      rememberFocus(document.activeElement);
      location.reload();
      return;
    }
    sessionStorage.removeItem('fenra-cleanup-reloaded');
  } catch (err) {
    console.warn('cleanup failed', err);
  }
}

function applyIssuesOnly() {
  const only = form?.elements.has_issues?.checked;
  for (const row of document.querySelectorAll('#register tbody tr')) {
    row.hidden = Boolean(only) && row.dataset.hasIssues !== '1';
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
applyIssuesOnly();
cleanupIssues();
