// Date fields of the filter forms (input[data-date-field]): text fields in the user's own date
// form rather than the browser's date picker, which follows the browser's language instead. A
// day that reads is shown back in the user's form, so what was understood can be seen; a text
// that is no date says so beside the field and keeps its form from being sent.
import { datePattern, formatDate, readDate } from './format.js';

function errorFor(input) {
  if (!input.id) input.id = `${input.form?.id || 'form'}-${input.name}`;
  const id = `${input.id}-error`;
  let message = document.getElementById(id);
  if (!message) {
    message = document.createElement('span');
    message.id = id;
    message.className = 'field-error date-error';
    message.hidden = true;
    (input.closest('label') ?? input).after(message);
    input.setAttribute('aria-describedby', [input.getAttribute('aria-describedby'), id].filter(Boolean).join(' '));
  }
  return message;
}

function showError(input, text) {
  const message = errorFor(input);
  message.textContent = text;
  message.hidden = !text;
  input.setCustomValidity(text);
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

// True when the field is empty or holds a day (shown back in the user's form); false, with the
// message shown, when it holds anything else.
function check(input, { quiet = false } = {}) {
  const typed = input.value.trim();
  const day = typed === '' ? '' : readDate(typed);
  if (day === null) {
    if (!quiet) {
      showError(input, `Not a date: “${typed}”. Type the day as ${datePattern()}, for example ${formatDate('2024-03-15')}.`);
    }
    return false;
  }
  input.value = day ? formatDate(day) : '';
  showError(input, '');
  return true;
}

const fields = [...document.querySelectorAll('input[data-date-field]')];
for (const input of fields) {
  input.placeholder = datePattern();
  // A day in the address (ISO, from a link) is shown in the user's form; anything else is left
  // as it was typed.
  if (input.value.trim() !== '' && readDate(input.value.trim()) !== null) check(input);
  input.addEventListener('change', () => check(input));
  // A message already shown goes as soon as the text reads; none appears while typing.
  input.addEventListener('input', () => {
    if (input.getAttribute('aria-invalid') === 'true' && check(input, { quiet: true })) showError(input, '');
  });
}

// Captured, so that a form with a date that is no date is stopped before any page script sends it.
document.addEventListener('submit', (event) => {
  const form = event.target;
  if (!(form instanceof HTMLFormElement)) return;
  const wrong = [...form.querySelectorAll('input[data-date-field]')].filter((input) => !check(input));
  if (wrong.length === 0) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  wrong[0].focus();
}, true);
