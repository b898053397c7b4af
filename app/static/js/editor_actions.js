// The editor's actions on the whole invoice: read its PDF again, take back a duplicate flag, and
// delete it (after confirmation; its PDF is moved aside, never destroyed).
const root = document.getElementById('editor');
const api = `/invoices/api/${root.dataset.invoiceId}`;
const $ = (id) => document.getElementById(id);

async function post(url, options) {
  const response = await fetch(url, {headers: {'Content-Type': 'application/json'}, ...options});
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  return {status: response.status, body: body || { ok: false, error: `The server answered ${response.status}.` }};
}

const readAgain = $('read-again');
if (readAgain) {
  readAgain.addEventListener('click', async () => {
    const status = $('read-again-status');
    readAgain.disabled = true;
    status.textContent = 'Reading the PDF…';
    try {
      const {body} = await post(`${api}/read-again`, {method: 'POST', body: '{}'});
      if (body.ok) {
        window.location.reload();
        return;
      }
      status.textContent = body.error;
    } catch (err) {
      status.textContent = `The PDF could not be read: ${err.message}`;
    }
    readAgain.disabled = false;
  });
}

const keepBoth = $('keep-both');
if (keepBoth) {
  keepBoth.addEventListener('click', async () => {
    keepBoth.disabled = true;
    const {body} = await post(`${api}/not-duplicate`, {method: 'POST', body: '{}'});
    if (body.ok)
      $('duplicate-note').remove();
    else
      keepBoth.disabled = false;
  });
}

const remove = $('delete-invoice');
remove.addEventListener('click', async () => {
  const number = document.querySelector('.pdf-no')?.textContent || 'this invoice';
  let question = `Delete invoice ${number}? Its PDF is moved to the "deleted" folder of the PDF storage folder.`;
  const paid = remove.dataset.paid;
  if (paid)
    question += `\n\nIt is paid by the bank movement of ${paid}: that movement goes back to the unmatched ones.`;
  if (!window.confirm(question)) return;
  remove.disabled = true;
  let {status, body} = await post(api, {method: 'DELETE', body: JSON.stringify({unlink_payment: Boolean(paid)})});
  // A payment linked since the page was shown: say which, and ask again.
  if (status === 409 && body.payment_linked) {
    if (!window.confirm(`${body.error}\n\nDelete it all the same?`)) {
      remove.disabled = false;
      return;
    }
    ({status, body} = await post(api, {method: 'DELETE', body: JSON.stringify({unlink_payment: true})}));
  }
  if (body.ok) {
    // A walk through a list goes on with the next invoice; else the dashboard.
    const walk = root.dataset.walk ? JSON.parse(root.dataset.walk) : null;
    window.location.assign(walk ? walk.next_url || walk.after_last_url : '/');
    return;
  }
  remove.disabled = false;
  window.alert(body.error || 'The invoice could not be deleted.');
});
