// Bank template editor on the settings page: the list of templates with edit, delete and
// set-default, and the editor that builds a template from a sample statement: the sample's first
// rows as a grid, a click on the heading row, a field chosen above each column.
// Everything goes through the JSON endpoints under /api/bank-templates; texts from files and
// templates are only ever set as text, never as markup.

const root = document.getElementById('bt');

const API = '/api/bank-templates';

const el = (id) => document.getElementById(id);

function make(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role' || key === 'for') {
      node.setAttribute(key, value);
    } else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

// Column letters as a spreadsheet shows them: A … Z, AA …
function columnName(index) {
  let name = '';
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) {
    name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  }
  return name;
}

async function callApi(method, path, body) {
  const options = { method, headers: {} };
  if (body instanceof FormData) {
    options.body = body;
  } else if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch {
    return { ok: false, status: 0, data: { error: 'FENRA did not answer. Is the program still running?' } };
  }
  let data = null;
  if ((response.headers.get('Content-Type') || '').includes('application/json')) {
    data = await response.json().catch(() => null);
  }
  if (!data && !response.ok) {
    data = { error: response.status === 404 ? 'That template no longer exists. The list has been reloaded.'
      : response.status === 413 ? 'The file is larger than the 32 MiB that FENRA accepts.'
        : `The server answered with status ${response.status}.` };
  }
  return { ok: response.ok, status: response.status, data: data || {} };
}

// Columns that give the amount its sign rather than a field of the movement: the editor offers
// them beside the fields, and they are saved as the template's options.
const SIGN_CHOICES = [
  { value: 'debit', label: 'Debit (money out)', option: 'debit_column' },
  { value: 'credit', label: 'Credit (money in)', option: 'credit_column' },
  { value: 'sign', label: 'Sign of the amount (D/C)', option: 'sign_column' },
];

function showError(node, message) {
  node.textContent = message || '';
  node.hidden = !message;
}

if (root) {
  const state = {
    fields: [],           // MAPPABLE_FIELDS from the server
    templates: [],
    editing: null,        // the template being edited, or null for a new one
    numColumns: 0,
    rows: [],             // [{row_index, cells}]
    headingRow: null,
    mapping: [],          // field value per column ('' = not used)
    detected: null,
    fromSample: false,    // the grid shows a sample (not a stored template's headings)
    sampleFile: null,     // the sample, sent again to see its lines as the template reads them
  };

  const list = el('bt-list');
  const listStatus = el('bt-list-status');
  const editor = el('bt-editor');
  const sampleInput = el('bt-sample');
  const sampleError = el('bt-sample-error');
  const sampleProgress = el('bt-sample-progress');
  const gridStep = el('bt-step-grid');
  const grid = el('bt-grid');
  const headingNote = el('bt-heading-note');
  const mappingError = el('bt-mapping-error');
  const requiredList = el('bt-required');
  const nameInput = el('bt-name');
  const nameError = el('bt-name-error');
  const descriptionInput = el('bt-description');
  const defaultBox = el('bt-default');
  const saveError = el('bt-save-error');
  const saveButton = el('bt-save');
  const newButton = el('bt-new');
  const deleteDialog = el('bt-delete-dialog');
  const debitValuesField = el('bt-debit-values-field');
  const debitValuesInput = el('bt-debit-values');
  const invertedBox = el('bt-inverted');
  const dateOrderSelect = el('bt-date-order');
  const decimalSelect = el('bt-decimal-mark');
  const noHeadingBox = el('bt-no-heading');
  const footerInput = el('bt-footer-lines');
  const optionsError = el('bt-options-error');
  const stored = el('bt-stored');

  const fieldLabel = (value) => (state.fields.find((f) => f.value === value)
    || SIGN_CHOICES.find((f) => f.value === value) || {}).label || value;
  const splitAmounts = () => state.mapping.includes('debit') || state.mapping.includes('credit');

  // ---- the options ----

  function optionsOf() {
    const options = {};
    for (const choice of SIGN_CHOICES) {
      const column = state.mapping.indexOf(choice.value);
      if (column >= 0) options[choice.option] = column;
    }
    if (options.sign_column !== undefined) {
      const values = debitValuesInput.value.split(',').map((v) => v.trim()).filter(Boolean);
      if (values.length) options.debit_values = values;
    }
    if (invertedBox.checked && !invertedBox.disabled) options.inverted_sign = true;
    if (dateOrderSelect.value) options.date_order = dateOrderSelect.value;
    if (decimalSelect.value) options.decimal_mark = decimalSelect.value;
    if (noHeadingBox.checked) options.no_heading_row = true;
    const footer = Number(footerInput.value);
    if (Number.isInteger(footer) && footer > 0) options.skip_footer_lines = footer;
    return options;
  }

  function showOptions(options = {}) {
    debitValuesInput.value = Array.isArray(options.debit_values) ? options.debit_values.join(', ') : '';
    invertedBox.checked = Boolean(options.inverted_sign);
    dateOrderSelect.value = options.date_order || '';
    decimalSelect.value = options.decimal_mark || '';
    noHeadingBox.checked = Boolean(options.no_heading_row);
    footerInput.value = String(options.skip_footer_lines || 0);
    syncOptions();
  }

  // A charge written positive is a rule of one amount column: split amounts and signs say it otherwise.
  function syncOptions() {
    const signed = state.mapping.includes('sign');
    debitValuesField.hidden = !signed;
    invertedBox.disabled = signed || splitAmounts();
    if (invertedBox.disabled) invertedBox.checked = false;
    showError(optionsError, '');
  }

  // ---- the lines as stored ----

  let storedTimer = null;
  let storedAsk = 0;
  function refreshStored() {
    clearTimeout(storedTimer);
    storedTimer = setTimeout(showStored, 250);
  }

  async function showStored() {
    const ready = state.sampleFile && (state.headingRow !== null || noHeadingBox.checked)
      && (state.mapping.includes('amount') || (state.mapping.includes('debit') && state.mapping.includes('credit')));
    if (!ready) {
      stored.hidden = true;
      return;
    }
    const asked = ++storedAsk;
    const body = new FormData();
    body.append('file', state.sampleFile, state.sampleFile.name);
    body.append('template', new Blob([JSON.stringify(templateBody())], { type: 'application/json' }), 'template.json');
    el('bt-stored-progress').textContent = 'Reading the sample with these columns…';
    stored.hidden = false;
    const answer = await callApi('POST', `${API}/detect`, body);
    if (asked !== storedAsk) return;  // a later change asked again
    el('bt-stored-progress').textContent = '';
    const tbody = el('bt-stored-table').querySelector('tbody');
    tbody.replaceChildren();
    const problemsList = el('bt-stored-problems');
    problemsList.replaceChildren();
    const empty = el('bt-stored-empty');
    if (!answer.ok || !answer.data.stored) {
      showError(optionsError, answer.data.error || 'The sample could not be read with these columns.');
      stored.hidden = true;
      return;
    }
    const { lines = [], problems: found = [] } = answer.data.stored;
    for (const line of lines) {
      const out = String(line.amount).startsWith('-');
      tbody.append(make('tr', { 'data-row': String(line.row) }, [
        make('td', { text: String(line.row) }),
        make('td', { text: line.date || '—' }),
        make('td', { class: `bt-num${out ? ' is-out' : ''}`, text: line.amount }),
        make('td', { text: line.reason || '' }),
      ]));
    }
    el('bt-stored-table').hidden = lines.length === 0;
    empty.hidden = lines.length > 0;
    empty.textContent = lines.length ? '' : 'No movement could be read from the first rows with these columns.';
    for (const problem of found) problemsList.append(make('li', { text: problem }));
  }


  // ---- the list ----

  function describeMapping(t) {
    const mapping = t.column_mapping && typeof t.column_mapping === 'object' ? t.column_mapping : {};
    const used = Object.values(mapping).filter((v) => typeof v === 'string' && v !== '');
    const columns = Object.keys(mapping).length;
    const options = t.options && typeof t.options === 'object' ? t.options : {};
    const parts = [options.no_heading_row ? 'No heading row' : `Headings in row ${Number(t.header_row) + 1}`];
    if (Number.isInteger(options.debit_column)) parts.push('debit and credit columns');
    if (Number.isInteger(options.sign_column)) parts.push('a sign column');
    if (options.inverted_sign) parts.push('charges positive');
    parts.push(used.length ? `${used.length} of ${columns} columns read: ${used.map(fieldLabel).join(', ')}`
      : 'no columns read');
    return parts.join(' · ');
  }

  function renderList() {
    list.replaceChildren();
    el('bt-loading').hidden = true;
    el('bt-empty').hidden = state.templates.length > 0;
    for (const t of state.templates) {
      const title = make('div', { class: 'bt-item-title' }, [make('strong', { text: t.name || '(no name)' })]);
      if (t.is_default) title.append(make('span', { class: 'bt-default-badge', text: 'Default' }));
      const body = make('div', { class: 'bt-item-body' }, [title]);
      if (t.description) body.append(make('p', { class: 'bt-item-description', text: t.description }));
      body.append(make('p', { class: 'bt-item-meta', text: describeMapping(t) }));
      const actions = make('div', { class: 'bt-item-actions' });
      const edit = make('button', { type: 'button', class: 'button small', text: 'Edit',
        'aria-label': `Edit ${t.name}` });
      edit.addEventListener('click', () => openEditor(t));
      actions.append(edit);
      if (!t.is_default) {
        const mark = make('button', { type: 'button', class: 'button small', text: 'Make default',
          'aria-label': `Make ${t.name} the default` });
        mark.addEventListener('click', () => setDefault(t, mark));
        actions.append(mark);
      }
      const remove = make('button', { type: 'button', class: 'button small bt-delete', text: 'Delete',
        'aria-label': `Delete ${t.name}` });
      remove.addEventListener('click', () => confirmDelete(t, remove));
      actions.append(remove);
      list.append(make('li', { class: 'bt-item', 'data-id': String(t.id) }, [body, actions]));
    }
  }

  async function loadList() {
    const answer = await callApi('GET', API);
    if (!answer.ok) {
      el('bt-loading').hidden = true;
      listStatus.textContent = `The templates could not be loaded: ${answer.data.error}`;
      listStatus.className = 'bt-status is-error';
      return;
    }
    state.fields = answer.data.fields || [];
    state.templates = answer.data.templates || [];
    renderList();
  }

  function say(message, isError = false) {
    listStatus.textContent = message;
    listStatus.className = isError ? 'bt-status is-error' : 'bt-status is-ok';
  }

  async function setDefault(t, button) {
    button.disabled = true;
    const answer = await callApi('POST', `${API}/${t.id}/set-default`);
    await loadList();
    if (answer.ok) say(`"${t.name}" is now the default template.`);
    else say(`"${t.name}" could not be made the default: ${answer.data.error}`, true);
  }

  let pendingDelete = null;
  function confirmDelete(t, button) {
    pendingDelete = { t, button };
    el('bt-delete-text').textContent = `The template "${t.name || '(no name)'}" will be removed.`;
    if (typeof deleteDialog.showModal === 'function') {
      deleteDialog.returnValue = '';
      deleteDialog.showModal();
    } else if (window.confirm(`Delete the template "${t.name}"?`)) {
      deleteNow();
    }
  }
  deleteDialog.addEventListener('close', () => {
    if (deleteDialog.returnValue === 'confirm') deleteNow();
    else if (pendingDelete) pendingDelete.button.focus();
  });

  async function deleteNow() {
    if (!pendingDelete) return;
    const { t } = pendingDelete;
    pendingDelete = null;
    const answer = await callApi('DELETE', `${API}/${t.id}`);
    if (state.editing && state.editing.id === t.id) closeEditor();
    await loadList();
    if (answer.ok) say(`"${t.name}" was deleted.`);
    else say(`"${t.name}" could not be deleted: ${answer.data.error}`, true);
    newButton.focus();
  }

  // ---- the editor ----

  function clearErrors() {
    for (const node of [sampleError, mappingError, nameError, saveError]) showError(node, '');
    nameInput.removeAttribute('aria-invalid');
    sampleInput.removeAttribute('aria-invalid');
  }

  function openEditor(t = null) {
    state.editing = t;
    state.rows = [];
    state.detected = null;
    state.fromSample = false;
    clearErrors();
    sampleInput.value = '';
    sampleProgress.textContent = '';
    el('bt-editor-title').textContent = t ? `Edit "${t.name || '(no name)'}"` : 'New template';
    nameInput.value = t ? t.name : '';
    descriptionInput.value = t && t.description ? t.description : '';
    // A default template is chosen for every statement dropped on the import page, also for other
    // banks' statements: making one the default is the user's own decision, never a preset.
    defaultBox.checked = t ? Boolean(t.is_default) : false;
    // The default is moved by marking another template; it is not taken off here.
    defaultBox.disabled = Boolean(t && t.is_default);
    el('bt-default-help').textContent = t && t.is_default
      ? 'This is the default template. To change that, make another template the default.'
      : 'Only one template is the default; ticking this takes the mark from the present one.';
    if (t) {
      const mapping = t.column_mapping && typeof t.column_mapping === 'object' ? t.column_mapping : {};
      const headers = Array.isArray(t.original_headers) ? t.original_headers.map((h) => String(h ?? '')) : [];
      const keys = Object.keys(mapping).map(Number).filter((n) => Number.isInteger(n) && n >= 0);
      state.numColumns = Math.max(headers.length, keys.length ? Math.max(...keys) + 1 : 0);
      const options = t.options && typeof t.options === 'object' ? t.options : {};
      const signColumns = SIGN_CHOICES.map((choice) => options[choice.option]).filter(Number.isInteger);
      state.numColumns = Math.max(state.numColumns, ...signColumns.map((c) => c + 1));
      state.mapping = Array.from({ length: state.numColumns }, (_, c) => {
        const value = mapping[String(c)];
        return typeof value === 'string' ? value : '';
      });
      for (const choice of SIGN_CHOICES) {
        if (Number.isInteger(options[choice.option])) state.mapping[options[choice.option]] = choice.value;
      }
      showOptions(options);
      state.headingRow = Number(t.header_row) || 0;
      state.rows = [{ row_index: state.headingRow,
        cells: Array.from({ length: state.numColumns }, (_, c) => headers[c] ?? '') }];
      renderGrid();
    } else {
      state.numColumns = 0;
      state.mapping = [];
      state.headingRow = null;
      gridStep.hidden = true;
      showOptions({});
    }
    state.sampleFile = null;
    stored.hidden = true;
    editor.hidden = false;
    newButton.hidden = true;
    editor.scrollIntoView({ block: 'start', behavior: 'smooth' });
    (t ? nameInput : sampleInput).focus({ preventScroll: true });
  }

  function closeEditor() {
    editor.hidden = true;
    newButton.hidden = false;
    state.editing = null;
  }

  async function readSample() {
    const file = sampleInput.files && sampleInput.files[0];
    clearErrors();
    if (!file) return;
    const body = new FormData();
    body.append('file', file, file.name);
    sampleInput.disabled = true;
    sampleProgress.textContent = `Reading ${file.name}…`;
    const answer = await callApi('POST', `${API}/detect`, body);
    sampleInput.disabled = false;
    sampleProgress.textContent = '';
    if (!answer.ok) {
      showError(sampleError, answer.data.error);
      sampleInput.setAttribute('aria-invalid', 'true');
      sampleInput.focus();
      return;
    }
    const data = answer.data;
    if (!data.num_columns) {
      showError(sampleError, 'The sample holds no rows. Choose a statement that lists movements.');
      sampleInput.setAttribute('aria-invalid', 'true');
      return;
    }
    state.fields = data.fields || state.fields;
    state.numColumns = data.num_columns;
    state.rows = data.preview || [];
    state.detected = data.detected || null;
    state.fromSample = true;
    state.sampleFile = file;
    state.mapping = Array.from({ length: state.numColumns }, () => '');
    state.headingRow = null;
    if (state.detected && state.rows.some((r) => r.row_index === state.detected.header_row)) {
      pickHeading(state.detected.header_row, false);
      for (const [column, field] of Object.entries(state.detected.column_mapping || {})) {
        if (Number(column) < state.numColumns) state.mapping[Number(column)] = field;
      }
    }
    if (!nameInput.value.trim()) {
      nameInput.value = file.name.replace(/\.[^.]+$/, '').replace(/[_-]+/g, ' ').trim();
    }
    renderGrid();
    headingNote.textContent = (state.headingRow !== null
      ? `The headings were recognised in row ${state.headingRow + 1}. Check the columns, or click another row.`
      : 'Click the row that holds the column headings, or tick "The file has no heading row".')
      + (data.columns_in_file ? ` Only the first ${state.numColumns} of the ${data.columns_in_file} columns of the file are shown.` : '');
    syncOptions();
    refreshStored();
  }

  function pickHeading(rowIndex, announce = true) {
    state.headingRow = rowIndex;
    showError(mappingError, '');
    if (announce) {
      const row = state.rows.find((r) => r.row_index === rowIndex);
      const sample = row ? row.cells.filter((c) => c).slice(0, 3).join(', ') : '';
      headingNote.textContent = `Row ${rowIndex + 1} holds the headings${sample ? ` (${sample}…)` : ''}.`;
    }
  }

  function headingText(column) {
    if (noHeadingBox.checked) return '';
    const row = state.rows.find((r) => r.row_index === state.headingRow);
    return row && row.cells[column] ? row.cells[column] : '';
  }

  function renderRequired() {
    requiredList.replaceChildren();
    for (const f of state.fields.filter((x) => x.required)) {
      if (f.value === 'amount' && splitAmounts()) {
        for (const part of SIGN_CHOICES.slice(0, 2)) {
          const column = state.mapping.indexOf(part.value);
          requiredList.append(make('li', { class: column >= 0 ? 'is-mapped' : 'is-missing',
            text: `${part.label}: ${column >= 0 ? `column ${columnName(column)}` : 'not chosen yet'}` }));
        }
        continue;
      }
      const mapped = state.mapping.includes(f.value);
      requiredList.append(make('li', { class: mapped ? 'is-mapped' : 'is-missing',
        text: `${f.label}: ${mapped ? `column ${columnName(state.mapping.indexOf(f.value))}` : 'not chosen yet'}` }));
    }
  }

  function renderGrid() {
    gridStep.hidden = false;
    grid.replaceChildren();
    const head = make('thead');
    const fieldsRow = make('tr', { class: 'bt-fields-row' }, [make('th', { scope: 'col', class: 'bt-rowhead',
      text: 'Row' })]);
    for (let c = 0; c < state.numColumns; c += 1) {
      const heading = headingText(c);
      const select = make('select', { class: 'bt-field-select', 'data-column': String(c),
        'aria-label': `Field of column ${columnName(c)}${heading ? ` (${heading})` : ''}` });
      select.append(make('option', { value: '', text: '— not used —' }));
      for (const f of state.fields) {
        select.append(make('option', { value: f.value, text: f.required ? `${f.label} *` : f.label }));
      }
      const signs = make('optgroup', { label: 'Sign of the amounts' });
      for (const choice of SIGN_CHOICES) signs.append(make('option', { value: choice.value, text: choice.label }));
      select.append(signs);
      // A stored field that the editor does not offer stays as it is.
      if (state.mapping[c] && !state.fields.some((f) => f.value === state.mapping[c])
          && !SIGN_CHOICES.some((f) => f.value === state.mapping[c])) {
        select.append(make('option', { value: state.mapping[c], text: state.mapping[c] }));
      }
      select.value = state.mapping[c] || '';
      select.addEventListener('change', () => chooseField(c, select.value));
      fieldsRow.append(make('th', { scope: 'col', class: state.mapping[c] ? 'is-used' : '' }, [
        make('span', { class: 'bt-column-letter', text: columnName(c) }), select]));
    }
    head.append(fieldsRow);
    const body = make('tbody');
    for (const row of state.rows) {
      const isHeading = !noHeadingBox.checked && row.row_index === state.headingRow;
      const tr = make('tr', { 'data-row': String(row.row_index),
        class: isHeading ? 'is-heading' : (state.headingRow !== null && row.row_index < state.headingRow ? 'is-above' : '') });
      const pick = make('button', { type: 'button', class: 'bt-pick', text: String(row.row_index + 1),
        'aria-pressed': isHeading ? 'true' : 'false',
        'aria-label': `Row ${row.row_index + 1}${isHeading ? ', the heading row' : ': use as the heading row'}`,
        disabled: !state.fromSample || noHeadingBox.checked });
      tr.append(make('th', { scope: 'row', class: 'bt-rowhead' }, [pick]));
      for (let c = 0; c < state.numColumns; c += 1) {
        const text = row.cells[c] ?? '';
        tr.append(make('td', { class: state.mapping[c] ? 'is-used' : '', text, title: text.length > 40 ? text : '' }));
      }
      if (state.fromSample) {
        tr.addEventListener('click', () => {
          if (noHeadingBox.checked) return;
          pickHeading(row.row_index);
          renderGrid();
          const again = grid.querySelector(`tr[data-row="${row.row_index}"] .bt-pick`);
          if (again) again.focus();
        });
      }
      body.append(tr);
    }
    grid.append(head, body);
    if (!state.fromSample && state.editing && !noHeadingBox.checked) {
      headingNote.textContent = `The headings are in row ${state.headingRow + 1} of the statement. Choose a sample to `
        + 'pick another row.';
    }
    renderRequired();
  }

  function chooseField(column, value) {
    let moved = '';
    if (value) {
      const other = state.mapping.findIndex((v, c) => v === value && c !== column);
      if (other >= 0) {
        state.mapping[other] = '';
        moved = ` It was taken off column ${columnName(other)}.`;
      }
    }
    state.mapping[column] = value;
    // Split amounts replace the amount column: both would say what the line moved.
    let replaced = '';
    if ((value === 'debit' || value === 'credit') && state.mapping.includes('amount')) {
      const amount = state.mapping.indexOf('amount');
      state.mapping[amount] = '';
      replaced = ` Column ${columnName(amount)} no longer holds the amount.`;
    } else if (value === 'amount' && splitAmounts()) {
      state.mapping = state.mapping.map((v) => (v === 'debit' || v === 'credit' ? '' : v));
      replaced = ' The debit and credit columns are no longer used.';
    }
    moved += replaced;
    showError(mappingError, '');
    syncOptions();
    renderGrid();
    refreshStored();
    headingNote.textContent = value
      ? `Column ${columnName(column)} holds ${fieldLabel(value)}.${moved}`
      : `Column ${columnName(column)} is not used.`;
    const select = grid.querySelector(`select[data-column="${column}"]`);
    if (select) select.focus();
  }

  function problems() {
    const found = [];
    if (!state.editing && !state.fromSample) {
      found.push([sampleError, 'Choose a sample statement of your bank first.', sampleInput]);
    } else if (state.headingRow === null && !noHeadingBox.checked) {
      found.push([mappingError, 'Click the row that holds the column headings, or tick "The file has no heading row".',
        grid.querySelector('.bt-pick')]);
    } else {
      const missing = state.fields.filter((f) => f.required && !state.mapping.includes(f.value)
        && !(f.value === 'amount' && splitAmounts())).map((f) => f.label);
      if (splitAmounts()) {
        for (const part of SIGN_CHOICES.slice(0, 2)) {
          if (!state.mapping.includes(part.value)) missing.push(part.label);
        }
      }
      if (missing.length) {
        found.push([mappingError, `Choose a column for: ${missing.join(', ')}.`, grid.querySelector('select')]);
      }
    }
    if (!nameInput.value.trim()) found.push([nameError, 'Give the template a name.', nameInput]);
    return found;
  }

  // The columns and options as the server stores them; the sign columns go into the options.
  function templateBody() {
    const columnMapping = {};
    state.mapping.forEach((value, c) => {
      columnMapping[String(c)] = value && !SIGN_CHOICES.some((f) => f.value === value) ? value : '';
    });
    return {
      column_mapping: columnMapping,
      original_headers: Array.from({ length: state.numColumns }, (_, c) => headingText(c)),
      header_row: noHeadingBox.checked ? 0 : state.headingRow,
      options: optionsOf(),
    };
  }

  async function save(event) {
    event.preventDefault();
    clearErrors();
    const found = problems();
    if (found.length) {
      for (const [node, message] of found) showError(node, message);
      if (found.some(([node]) => node === nameError)) nameInput.setAttribute('aria-invalid', 'true');
      if (found.some(([node]) => node === sampleError)) sampleInput.setAttribute('aria-invalid', 'true');
      if (found[0][2]) found[0][2].focus();
      return;
    }
    const body = {
      name: nameInput.value.trim(),
      description: descriptionInput.value.trim(),
      ...templateBody(),
    };
    const editing = state.editing;
    if (!editing) body.is_default = defaultBox.checked;
    saveButton.disabled = true;
    saveButton.textContent = 'Saving…';
    let answer = editing ? await callApi('PUT', `${API}/${editing.id}`, body) : await callApi('POST', API, body);
    if (answer.ok && editing && defaultBox.checked && !editing.is_default) {
      answer = await callApi('POST', `${API}/${editing.id}/set-default`);
    }
    saveButton.disabled = false;
    saveButton.textContent = 'Save template';
    if (!answer.ok) {
      const message = answer.data.error || 'The template could not be saved.';
      if (answer.status === 409 || /name/i.test(message)) {
        showError(nameError, message);
        nameInput.setAttribute('aria-invalid', 'true');
        nameInput.focus();
      } else if (/Required fields/.test(message)) {
        showError(mappingError, message);
      } else if (answer.status === 400) {
        showError(optionsError, message);
      } else {
        showError(saveError, message);
      }
      if (answer.status === 404) {
        closeEditor();
        await loadList();
      }
      return;
    }
    // The list shows the saved template before the editor goes.
    await loadList();
    closeEditor();
    say(`Template "${body.name}" saved.`);
    newButton.focus();
  }

  newButton.addEventListener('click', () => openEditor(null));
  el('bt-cancel').addEventListener('click', () => {
    closeEditor();
    newButton.focus();
  });
  sampleInput.addEventListener('change', readSample);
  nameInput.addEventListener('input', () => {
    showError(nameError, '');
    nameInput.removeAttribute('aria-invalid');
  });
  editor.addEventListener('submit', save);
  for (const input of [debitValuesInput, invertedBox, dateOrderSelect, decimalSelect, footerInput]) {
    input.addEventListener('change', () => {
      syncOptions();
      refreshStored();
    });
  }
  noHeadingBox.addEventListener('change', () => {
    syncOptions();
    renderGrid();
    headingNote.textContent = noHeadingBox.checked ? 'Every row of the file is read as a movement.'
      : 'Click the row that holds the column headings.';
    refreshStored();
  });
  loadList();
}
