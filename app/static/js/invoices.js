// The invoice list: the register upload shows that it is working while the server reads the
// workbook (a large register takes a few seconds), and cannot be sent twice.
const form = document.getElementById('register-import-form');
if (form) {
  form.addEventListener('submit', () => {
    const button = document.getElementById('register-import-submit');
    const status = document.getElementById('register-import-status');
    button.disabled = true;
    button.textContent = 'Importing…';
    status.textContent = 'Reading the workbook and updating the register…';
  });
}
