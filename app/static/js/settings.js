// Settings page: the reset waits for a confirmation, the matching defaults can be filled in,
// and unsaved edits are pointed out. Saving itself is a plain form post. The bank template
// editor has its own module.
import './bank_templates.js';

const form = document.getElementById('settings-form');
const unsaved = document.getElementById('unsaved-note');

function markUnsaved() {
  if (!unsaved) return;
  unsaved.hidden = false;
  unsaved.textContent = 'Unsaved changes';
}

if (form) {
  form.addEventListener('input', markUnsaved);
  form.addEventListener('change', markUnsaved);
  form.addEventListener('submit', () => {
    const button = document.getElementById('save-settings');
    if (button) {
      button.disabled = true;
      button.textContent = 'Saving…';
    }
  });
  // After a refused value the page opens on the first field that needs attention.
  const invalid = form.querySelector('[aria-invalid="true"]');
  if (invalid) invalid.focus();
}

const defaults = document.getElementById('match-defaults');
if (defaults) {
  defaults.addEventListener('click', () => {
    for (const input of document.querySelectorAll('#group-matching input[data-default]')) {
      input.value = input.dataset.default;
    }
    const manualOnly = document.getElementById('match_manual_only');
    if (manualOnly) manualOnly.checked = false;
    markUnsaved();
  });
}

const resetForm = document.getElementById('reset-form');
const dialog = document.getElementById('reset-dialog');
if (resetForm && dialog && typeof dialog.showModal === 'function') {
  let confirmed = false;
  resetForm.addEventListener('submit', (event) => {
    if (confirmed) return;
    event.preventDefault();
    dialog.returnValue = '';
    dialog.showModal();
  });
  dialog.addEventListener('close', () => {
    if (dialog.returnValue !== 'confirm') return;
    confirmed = true;
    const button = document.getElementById('reset-button');
    if (button) {
      button.disabled = true;
      button.textContent = 'Resetting…';
    }
    resetForm.submit();
  });
}
