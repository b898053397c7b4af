// Dashboard: prune review lists once on load, submit filters on change, honour "only with issues".
const form = document.getElementById('filter-form');

async function cleanupIssues() {
  try {
    const response = await fetch('/api/cleanup-issues', { method: 'POST' });
    if (!response.ok) return;
    const result = await response.json();
    // Labels were computed before the cleanup; show the fresh ones when something changed.
    if (result.cleaned > 0 && !sessionStorage.getItem('fenra-cleanup-reloaded')) {
      sessionStorage.setItem('fenra-cleanup-reloaded', '1');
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
  for (const name of ['source', 'validated', 'per_page']) {
    form.elements[name]?.addEventListener('change', () => form.requestSubmit());
  }
  form.elements.has_issues?.addEventListener('change', () => form.requestSubmit());
  form.addEventListener('submit', () => {
    // Empty fields stay out of the address, so shared links stay short.
    for (const el of form.elements) {
      if (el.name && el.value === '' && el.tagName !== 'BUTTON') el.disabled = true;
    }
  });
}
applyIssuesOnly();
cleanupIssues();
