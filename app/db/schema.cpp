/*
 * Brings a SQLite database to the layout the program works with, whether it is empty or already
 * holds data, and can also drop that layout whole. Creation runs in stages that lean on each
 * other: the base tables and indexes, then columns that are still absent, then the indexes,
 * triggers and values built on those columns, and last the payment parts of older links. The names
 * of the columns added in a run are handed from one stage to the next, and they decide which
 * one-time fills take place. Everything else is written to be repeated on a database that is
 * already complete. The functions keep no state of their own and work on the connection they are
 * given.
 */
#include "app/db/schema.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/models/invoice_query.hpp"

#include "app/models/review_queue.hpp"

namespace fenra {

namespace {
// Runs whole on every call, so its statements are written to be repeated. IF NOT EXISTS looks at
// the name alone: a changed definition under an old name does not reach an existing database. A
// widened index therefore gets a new name and the old one is dropped beside it, as
// ix_invoices_search does with ix_invoices_company_name, and a new column of an existing table
// belongs in kAddedColumns. In the ledger status index an 'unmatched' movement of 500 cents ranks
// 1, one of -500 or with a NULL amount ranks 0, and a NULL status falls to 6.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS invoices (
  id INTEGER PRIMARY KEY,
  pdf_number INTEGER NOT NULL,
  invoice_number VARCHAR(100),
  company_name VARCHAR(200),
  vat_number VARCHAR(50),
  project_name VARCHAR(200),
  invoice_date DATE,
  payment_date DATE,
  amount_excl_vat INTEGER,  -- money: whole cents
  vat_amount INTEGER,       -- money: whole cents
  irpf_retention INTEGER,   -- money: whole cents
  total_suplidos INTEGER,   -- money: whole cents
  supplement INTEGER,       -- money: whole cents
  total_amount INTEGER,     -- money: whole cents
  payment_detail TEXT,
  expense_type VARCHAR(200),
  payment_frequency VARCHAR(50),
  fixed_or_variable VARCHAR(50),
  pdf_filename VARCHAR(300),
  pdf_company_hint VARCHAR(200),
  is_searchable_checked BOOLEAN DEFAULT 0,
  extraction_source VARCHAR(20) DEFAULT 'excel',
  extraction_confidence FLOAT DEFAULT 1.0,
  validated BOOLEAN DEFAULT 0,
  excel_row INTEGER,
  extraction_notes TEXT,
  reconciliation_status VARCHAR(20) DEFAULT 'unmatched',
  created_at DATETIME,
  updated_at DATETIME
);
CREATE UNIQUE INDEX IF NOT EXISTS ix_invoices_pdf_number ON invoices (pdf_number);
-- The dashboard's totals and its searches read these narrow covering indexes instead of the
-- wide rows: the search columns (led by company_name, which also serves its sort), and the
-- date with the two totalled columns and the default sort key. Two-valued columns (validated, source, status) get no index of
-- their own: without statistics the planner would trust one and visit most rows through it.
-- The search index carries the default sort key too, so that a search's ids come in their order
-- from one pass over it, without visiting the rows; it replaces the same index without it.
CREATE INDEX IF NOT EXISTS ix_invoices_search ON invoices
  (company_name, invoice_number, project_name, vat_number, pdf_filename, validated, total_amount, pdf_number);
DROP INDEX IF EXISTS ix_invoices_company_name;
CREATE INDEX IF NOT EXISTS ix_invoices_invoice_date ON invoices
  (invoice_date, validated, total_amount, pdf_number);
CREATE INDEX IF NOT EXISTS ix_invoices_payment_date ON invoices (payment_date);
-- The sorts by source and by the validated flag, on the expressions the dashboard sorts by
-- (app/models/invoice_query.cpp) so that no filter on the columns is ever served by them.
CREATE INDEX IF NOT EXISTS ix_invoices_source_order ON invoices ((extraction_source || ''));
CREATE INDEX IF NOT EXISTS ix_invoices_validated_order ON invoices ((validated + 0));
-- A search for an amount looks up the base and the VAT besides the total.
CREATE INDEX IF NOT EXISTS ix_invoices_amount_excl_vat ON invoices (amount_excl_vat);
CREATE INDEX IF NOT EXISTS ix_invoices_vat_amount ON invoices (vat_amount);
CREATE INDEX IF NOT EXISTS ix_invoices_total_amount ON invoices (total_amount);
-- Bank matching asks, once per payment, for the open invoices within a few cents of it; with
-- every column it reads in the index it never visits the rows. The search for payments of several
-- invoices reads the open invoices of a period whole, also from this index alone (hence the VAT
-- number), instead of the wide rows. It replaces the same index without the VAT number.
CREATE INDEX IF NOT EXISTS ix_invoices_open_amounts ON invoices
  (total_amount, reconciliation_status, invoice_date, pdf_number, company_name, vat_number);
DROP INDEX IF EXISTS ix_invoices_amount_window;
-- The few invoices a payment may settle net of their withholding, or by the amount due their
-- document states.
CREATE INDEX IF NOT EXISTS ix_invoices_withholding ON invoices (invoice_date)
  WHERE irpf_retention IS NOT NULL AND irpf_retention != 0;
CREATE INDEX IF NOT EXISTS ix_invoices_amount_due ON invoices (invoice_date)
  WHERE instr(extraction_notes, '"amount_due"') > 0;

-- What each invoice's PDF says (its text layer, or the OCR text of a scan), for the dashboard's
-- search: the invoice's id is the row id. Diacritics are folded so that "numero" finds "Número".
-- The text is kept in the table itself: without it a row could not be replaced or removed by id.
CREATE VIRTUAL TABLE IF NOT EXISTS invoice_texts USING fts5
  (body, tokenize = 'unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS invoice_texts_follow_delete AFTER DELETE ON invoices BEGIN
  DELETE FROM invoice_texts WHERE rowid = old.id;
END;
-- How far the indexing of the texts of invoices made before the index existed has gone: every
-- invoice up to this id has been passed.
CREATE TABLE IF NOT EXISTS invoice_text_progress (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_id INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS bank_transactions (
  id INTEGER PRIMARY KEY,
  value_date DATE,
  transaction_date DATE,
  reason VARCHAR(300),
  movement_type VARCHAR(100),
  amount INTEGER NOT NULL,  -- money: whole cents
  original_amount INTEGER,  -- money: whole cents, signed
  currency VARCHAR(10) DEFAULT 'EUR',
  comments TEXT,
  import_batch VARCHAR(100),
  source_row INTEGER,
  matched_invoice_id INTEGER REFERENCES invoices (id),
  match_confidence FLOAT,
  match_status VARCHAR(20) DEFAULT 'unmatched',
  created_at DATETIME,
  CONSTRAINT uq_bank_txn_dedup UNIQUE (value_date, original_amount, reason)
);
CREATE INDEX IF NOT EXISTS ix_bank_transactions_import_batch ON bank_transactions (import_batch);
CREATE INDEX IF NOT EXISTS ix_bank_transactions_match_status ON bank_transactions (match_status);
CREATE INDEX IF NOT EXISTS ix_bank_transactions_matched_invoice_id ON bank_transactions (matched_invoice_id);
-- The movements page sorts and filters by these; the bank date and the state are expressions, and
-- SQLite uses such an index only for the same expression (app/models/bank_ledger.cpp writes them
-- alike). The signed amount rides along for the page's sums of a date range or a state, and alone
-- it serves the sort by amount and covers the sums when nothing is filtered. The size filter and the
-- sort by reason go without: an index on the size led the planner away from the date order (50 ms
-- instead of 2 for a page), the reason is read from the dedup index, and each index costs every
-- statement import (100,000 lines: 1.9 s of CPU without these, 2.3-2.6 s with these three, 3.2 s with five).
CREATE INDEX IF NOT EXISTS ix_bank_transactions_bank_date ON bank_transactions
  (COALESCE(value_date, transaction_date), original_amount);
CREATE INDEX IF NOT EXISTS ix_bank_transactions_ledger_status ON bank_transactions
  ((CASE match_status WHEN 'unmatched' THEN (CASE WHEN original_amount > 0 THEN 1 ELSE 0 END)
    WHEN 'no_candidate' THEN 2 WHEN 'ambiguous' THEN 3 WHEN 'auto' THEN 4 WHEN 'manual' THEN 4
    WHEN 'dismissed' THEN 5 ELSE 6 END), COALESCE(value_date, transaction_date), original_amount);
CREATE INDEX IF NOT EXISTS ix_bank_transactions_original_amount ON bank_transactions (original_amount);

-- The parts of a payment: which invoice a movement pays and how much of that invoice's total it
-- settles. A one-to-one link has one row, a payment of several invoices one per invoice, an invoice
-- paid in instalments one per movement. An invoice is matched when its rows cover its total.
-- `amount` is the part of the invoice settled, not the cash: a payment net of withholding or short
-- by a bank fee still settles the whole total when it is taken as settling it.
CREATE TABLE IF NOT EXISTS payment_allocations (
  id INTEGER PRIMARY KEY,
  txn_id INTEGER NOT NULL REFERENCES bank_transactions (id) ON DELETE CASCADE,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  amount INTEGER NOT NULL,  -- money: whole cents of the invoice's total
  basis VARCHAR(30),        -- what the link rests on: total, net of withholding, amount due, ...
  created_at DATETIME,
  CONSTRAINT uq_payment_allocation UNIQUE (txn_id, invoice_id)
);
CREATE INDEX IF NOT EXISTS ix_payment_allocations_invoice_id ON payment_allocations (invoice_id);

-- What an invoice was before its first payment was linked, so that undoing the last link gives it
-- back its own payment date and review state instead of guessing them.
CREATE TABLE IF NOT EXISTS invoice_states_before_payment (
  invoice_id INTEGER PRIMARY KEY REFERENCES invoices (id) ON DELETE CASCADE,
  reconciliation_status VARCHAR(20),
  payment_date DATE,
  validated BOOLEAN
);

-- Links the user undid: a run does not offer that invoice to that movement again.
CREATE TABLE IF NOT EXISTS match_rejections (
  txn_id INTEGER NOT NULL REFERENCES bank_transactions (id) ON DELETE CASCADE,
  invoice_id INTEGER NOT NULL REFERENCES invoices (id) ON DELETE CASCADE,
  PRIMARY KEY (txn_id, invoice_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS bank_templates (
  id INTEGER PRIMARY KEY,
  name VARCHAR(100) NOT NULL UNIQUE,
  description VARCHAR(300),
  column_mapping TEXT NOT NULL,
  original_headers TEXT,
  header_row INTEGER DEFAULT 0,
  is_default BOOLEAN DEFAULT 0,
  created_at DATETIME,
  options TEXT  -- JSON object of layout options; NULL: the column mapping alone
);

CREATE TABLE IF NOT EXISTS app_settings (
  key VARCHAR(100) NOT NULL PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS company_rules (
  id INTEGER PRIMARY KEY,
  company_name VARCHAR(200) NOT NULL,
  amount_pattern TEXT,
  date_pattern TEXT,
  vat_pattern TEXT,
  total_attempts INTEGER DEFAULT 0,
  successful_hits INTEGER DEFAULT 0,
  last_updated DATETIME
);
CREATE UNIQUE INDEX IF NOT EXISTS ix_company_rules_company_name ON company_rules (company_name);
)SQL";

// Columns that later versions added to a table, with their declarations: a database made by an
// earlier version gains them, empty, the first time it is opened.
struct AddedColumn {
  // Put between quotes in has_column's query and bare into ALTER TABLE, so it has to be a plain
  // identifier, and of a table that kSchema creates.
  const char* table;
  // Has to be spelled in the same case as in the table: has_column compares it exactly, while
  // SQLite treats column names without case, so another spelling would look absent and then fail
  // in ALTER TABLE as a duplicate.
  const char* column;
  // Goes verbatim after the column name in ALTER TABLE ADD COLUMN, so SQLite's limits for that
  // statement apply: no PRIMARY KEY or UNIQUE, and NOT NULL only with a default that is not NULL.
  const char* declaration;
};
// A new database passes through this list too: kSchema's invoices table has neither due_date nor
// has_issues, so both are added right after it is made, while bank_templates.options is in kSchema
// already and is skipped there. Rows stored earlier read NULL in an added column, or its default,
// so has_issues starts at 0. An entry whose old rows need another value also needs a fill in
// add_derived_parts, tied to was_added.
constexpr AddedColumn kAddedColumns[] = {
    {"bank_templates", "options", "TEXT"},
    {"invoices", "due_date", "DATE"},
    // Whether the dashboard shows the invoice any issue label; kept by the triggers below.
    {"invoices", "has_issues", "BOOLEAN DEFAULT 0"},
};

bool has_column(SQLite::Database& conn, const char* table, const char* column) {
  SQLite::Statement st(conn, std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?");
  st.bind(1, column);
  return st.executeStep();
}

// Gives the columns it added as "table.column".
std::vector<std::string> add_missing_columns(SQLite::Database& conn) {
  std::vector<std::string> added;
  for (const AddedColumn& c : kAddedColumns) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a name the table already has, so
    // without this test the second start on the same database would throw.
    if (!has_column(conn, c.table, c.column)) {
      conn.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.declaration);
      // The spelling has to stay the one add_derived_parts asks was_added for, such as
      // "invoices.due_date"; a different form would silently skip the fill of old rows.
      added.push_back(std::string(c.table) + "." + c.column);
    }
  }
  return added;
}

// Compares the whole "table.column" string exactly. True only in the run that added the column,
// which is what keeps the fills of old rows from being repeated at later starts.
bool was_added(const std::vector<std::string>& added, const char* name) {
  return std::find(added.begin(), added.end(), name) != added.end();
}

// What needs the columns added above: their indexes, the triggers that keep the issue flag, and
// the values of invoices stored before the columns existed.
void add_derived_parts(SQLite::Database& conn, const std::vector<std::string>& added) {
  // These indexes cannot move into kSchema, because they name due_date and has_issues, which exist
  // only once add_missing_columns has run. IS NOT 'matched' counts an invoice with a NULL status
  // as unpaid, where != would give NULL and leave it out of the index. deleted_invoices has no
  // foreign key to invoices, since the row it describes is already gone from there.
  conn.exec(R"SQL(
-- Unpaid (not settled by bank movements and without a payment date) is a few invoices of a large
-- register: the unpaid and overdue filters and the top bar's overdue count read only them, with
-- what the totals sum.
CREATE INDEX IF NOT EXISTS ix_invoices_unpaid ON invoices (due_date, validated, total_amount, pdf_number, has_issues)
  WHERE reconciliation_status IS NOT 'matched' AND payment_date IS NULL;
CREATE INDEX IF NOT EXISTS ix_invoices_issues ON invoices (invoice_date, validated, total_amount, pdf_number)
  WHERE has_issues = 1;
-- Invoices deleted from the dashboard, kept whole until their undo window passes or the program
-- starts again; their files stay where they are until then.
CREATE TABLE IF NOT EXISTS deleted_invoices (
  batch VARCHAR(40) NOT NULL,
  invoice_id INTEGER NOT NULL,
  row TEXT NOT NULL,          -- the invoice's columns as a JSON object
  text_body TEXT,             -- what its PDF says, from the full-text index
  rejections TEXT,            -- JSON list of the movements the user refused for it
  deleted_at DATETIME NOT NULL,
  PRIMARY KEY (batch, invoice_id)
);
)SQL");
  // The flag follows every change of what the labels read. The triggers are made anew at each
  // start, so that a changed rule reaches existing databases; the values follow below.
  const std::string flag = invoice_issue_flag_sql();
  // Both triggers share this body. They fire after the change, so the expression reads the row's
  // new values from the table itself, and the id condition keeps the update to that one row. The
  // WHEN clause of the update trigger has no such row to read and needs the same expression with
  // "new." before its columns.
  const std::string set_flag = "UPDATE invoices SET has_issues = " + flag + " WHERE id = new.id;";
  // Becomes the column list of the trigger's UPDATE OF clause. It is built from invoice_columns(),
  // so a column added there is watched from the next start without a change here: id,
  // company_name, vat_number and created_at would give "company_name, vat_number".
  std::string watched;
  for (const auto& c : invoice_columns()) {
    const std::string_view name = c.name;
    // An update that sets none but these columns does not fire the trigger at all, not even to
    // evaluate its condition.
    if (name == "id" || name == "created_at" || name == "updated_at") continue;
    watched += (watched.empty() ? "" : ", ") + std::string(name);
  }
  // The CREATE TRIGGER statements below have no IF NOT EXISTS and would fail on a trigger left
  // from the last start. IF EXISTS lets the first start pass, when there is nothing to drop.
  conn.exec("DROP TRIGGER IF EXISTS invoices_issue_flag_insert; DROP TRIGGER IF EXISTS invoices_issue_flag_update;");
  // Has no WHEN condition, unlike the update trigger: a new row's flag is worked out in each case,
  // whatever value or default the INSERT gave it.
  conn.exec("CREATE TRIGGER invoices_issue_flag_insert AFTER INSERT ON invoices BEGIN " + set_flag + " END;");
  // Written only when it changes: most updates (a payment, a validation) leave it as it was, and
  // the second write would double their cost.
  conn.exec("CREATE TRIGGER invoices_issue_flag_update AFTER UPDATE OF " + watched + " ON invoices WHEN " +
            "new.has_issues IS NOT " + invoice_issue_flag_sql("new.") + " BEGIN " + set_flag + " END;");
  // The triggers act only on later inserts and updates, so rows stored before the column existed
  // would keep the default 0. Without a WHERE it rewrites the whole table, which is why it is tied
  // to the run that added the column.
  if (was_added(added, "invoices.has_issues")) conn.exec("UPDATE invoices SET has_issues = " + flag);
  // Only a text of the form "2024-03-05" is copied; "5/3/2024", a JSON number or NULL notes leave
  // due_date NULL. json_valid is there because json_extract raises an error on text that is not
  // JSON, and one such note would fail the whole statement.
  if (was_added(added, "invoices.due_date")) {
    // Earlier versions kept the due date they read in the notes.
    conn.exec(
        "UPDATE invoices SET due_date = json_extract(extraction_notes, '$.due_date') "
        "WHERE instr(extraction_notes, '\"due_date\"') > 0 AND json_valid(extraction_notes) "
        "AND json_type(extraction_notes, '$.due_date') = 'text' "
        "AND json_extract(extraction_notes, '$.due_date') GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'");
  }
}

// Links made before payments had parts get their one part: the whole total of the invoice they
// name. What those invoices were before the link was not kept, so nothing is recorded for them.
void add_missing_allocations(SQLite::Database& conn) {
  // Runs at every start; NOT EXISTS passes over a movement that has any part already, so a payment
  // split over several invoices gets no extra one. Movement 7 linked to invoice 3 with a total of
  // 12100 cents gets the row (7, 3, 12100, 'total'). The join leaves out movements that name no
  // existing invoice, and COALESCE gives 0 for an invoice without a total because amount is NOT
  // NULL.
  conn.exec(
      "INSERT INTO payment_allocations (txn_id, invoice_id, amount, basis, created_at) "
      "SELECT t.id, t.matched_invoice_id, COALESCE(i.total_amount, 0), 'total', t.created_at "
      "FROM bank_transactions t JOIN invoices i ON i.id = t.matched_invoice_id "
      "WHERE t.match_status IN ('auto', 'manual') "
      "AND NOT EXISTS (SELECT 1 FROM payment_allocations a WHERE a.txn_id = t.id)");
}
}  // namespace

// Called by Database::create_all on a pooled connection. A statement that fails throws out of
// here, and the stages after it do not run.
void create_missing_tables(SQLite::Database& conn) {
  // Has to come first: on a missing table has_column finds nothing and the ALTER TABLE that
  // follows would fail. The review index below is made before the added columns exist in a new
  // database, so its condition can name only columns that kSchema itself creates.
  conn.exec(kSchema);
  // The review queue, counted on every page for the top bar and walked in PDF-number order, reads
  // only this index. The condition is the queue's own text: SQLite uses a partial index for a
  // query whose WHERE holds the index's condition as written.
  conn.exec(std::string("CREATE INDEX IF NOT EXISTS ix_invoices_review ON invoices (pdf_number) WHERE ") +
            review_queue::condition_sql());
  // The inner call finishes before add_derived_parts begins, so the columns are in place when its
  // indexes and triggers name them.
  add_derived_parts(conn, add_missing_columns(conn));
  add_missing_allocations(conn);
}

// The list is written by hand and not drawn from kSchema, so a new table has to be entered here as
// well. Indexes and triggers need no entry, since SQLite drops them along with their table.
void drop_all_tables(SQLite::Database& conn) {
  // The order matters with foreign keys on, as open_connection sets them: SQLite deletes a table's
  // rows before dropping it, and fails if other rows still refer to them.
  // bank_transactions.matched_invoice_id has no ON DELETE action, so that table has to go before
  // invoices; the tables that refer to both go earlier still.
  conn.exec(
      "DROP TABLE IF EXISTS deleted_invoices; DROP TABLE IF EXISTS invoice_texts; DROP TABLE IF EXISTS invoice_text_progress; DROP TABLE IF EXISTS payment_allocations; DROP TABLE IF EXISTS invoice_states_before_payment;"
      "DROP TABLE IF EXISTS match_rejections; DROP TABLE IF EXISTS bank_transactions; DROP TABLE IF EXISTS invoices; DROP TABLE IF EXISTS bank_templates;"
      "DROP TABLE IF EXISTS app_settings; DROP TABLE IF EXISTS company_rules;");
}

}  // namespace fenra
