// The bank movements ledger: every imported movement, its reconciliation state and the invoices it
// pays, filtered, sorted and paged like the dashboard. Changes of state go through the import
// group's reconciliation endpoints; this group only reads.
#include "app/models/bank_ledger.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/services/register/register_parsers.hpp"
#include "app/web/context.hpp"
#include "app/web/format.hpp"
#include "app/web/page.hpp"

namespace fenra {

namespace {

// The handler falls back to 50, so 50 has to stay in this list for the size menu to have a
// selected entry.
constexpr int kPageSizes[] = {25, 50, 100, 250};

// An invoice a movement pays, as its row shows it.
class LinkRecord final : public TemplateRecord {
 public:
  // The allocated text is filled for a partial link only, and the "partial" field is then derived
  // from that text not being empty.
  explicit LinkRecord(const LedgerLink& link)
      : invoice_id_(std::to_string(link.invoice_id)),
        pdf_number_(link.pdf_number ? std::to_string(*link.pdf_number) : ""),
        company_(link.company_name.value_or("")),
        allocated_(link.partial() ? display_money(link.allocated) : ""),
        total_(display_money(link.invoice_total)) {}
  Field field(std::string_view name) const override {
    if (name == "invoice_id") return Field::of_text(invoice_id_);
    if (name == "pdf_number") return Field::of_text(pdf_number_);
    if (name == "company_name") return Field::of_text(company_);
    if (name == "allocated") return Field::of_text(allocated_);
    if (name == "partial") return Field::of_flag(!allocated_.empty());
    if (name == "invoice_total") return Field::of_text(total_);
    return {};
  }

 private:
  std::string invoice_id_, pdf_number_, company_, allocated_, total_;
};

// One movement of the page.
class MovementRecord final : public TemplateRecord {
 public:
  // Takes the row over: its reason, movement type and import batch are moved out, with a missing
  // one becoming "", so the caller must not read those texts from the row afterwards.
  explicit MovementRecord(LedgerRow&& row)
      : id_(std::to_string(row.txn.id)),
        date_(display_date(row.txn.bank_date())),
        status_words_(ledger_status_words(row.status)),
        status_key_(ledger_status_key(row.status)),
        incoming_(row.incoming()),
        linked_(row.status == LedgerStatus::linked_auto || row.status == LedgerStatus::linked_manual),
        dismissed_(row.status == LedgerStatus::dismissed) {
    // A movement without its sign (none is imported so) shows its size.
    amount_ = display_money(row.txn.original_amount ? row.txn.original_amount : row.txn.amount);
    reason_ = std::move(row.txn.reason).value_or("");
    movement_ = std::move(row.txn.movement_type).value_or("");
    statement_ = std::move(row.txn.import_batch).value_or("");
    // The records are all built before the next loop takes their addresses. Taking an address
    // while the vector could still grow would leave it dangling after a reallocation.
    link_records_.reserve(row.links.size());
    for (const auto& link : row.links) link_records_.emplace_back(link);
    for (const auto& r : link_records_) links_.push_back(&r);
    // Anything not linked can be linked by hand, a dismissed movement included (the link restores it).
    can_link_ = !linked_ && row.status != LedgerStatus::other;
  }
  // The link list points into the records' storage, which a move keeps and a copy would not.
  MovementRecord(MovementRecord&&) = default;
  MovementRecord(const MovementRecord&) = delete;
  MovementRecord& operator=(const MovementRecord&) = delete;

  // The has_ flags are derived from the text or list they speak of, so they cannot disagree with
  // it. A name not listed here gives an empty Field.
  Field field(std::string_view name) const override {
    if (name == "id") return Field::of_text(id_);
    if (name == "date") return Field::of_text(date_);
    if (name == "has_date") return Field::of_flag(!date_.empty());
    if (name == "amount") return Field::of_text(amount_);
    if (name == "incoming") return Field::of_flag(incoming_);
    if (name == "reason") return Field::of_text(reason_);
    if (name == "movement") return Field::of_text(movement_);
    if (name == "statement") return Field::of_text(statement_);
    if (name == "status_words") return Field::of_text(status_words_);
    if (name == "status_key") return Field::of_text(status_key_);
    if (name == "links") return Field::of_list(links_);
    if (name == "has_links") return Field::of_flag(!links_.empty());
    if (name == "can_unlink") return Field::of_flag(linked_);
    if (name == "can_restore") return Field::of_flag(dismissed_);
    if (name == "can_link") return Field::of_flag(can_link_);
    return {};
  }

 private:
  std::string id_, date_, amount_, reason_, movement_, statement_;
  // These are views, not copies, so the text returned by the ledger_status functions must outlive
  // the record.
  std::string_view status_words_, status_key_;
  bool incoming_, linked_, dismissed_, can_link_ = false;
  std::vector<LinkRecord> link_records_;
  // Pointers to the elements of link_records_, which must therefore not grow or shrink once the
  // constructor is done.
  TemplateRecords links_;
};

// The amount reader handed to LedgerFilter::from_params. Text that is no amount and an amount out
// of range both come back as nothing, so a mistyped bound does not fail the request with an
// exception.
std::optional<Money> read_money(const std::string& text) {
  try {
    if (const auto d = parse_amount(text)) return d->to_money();
  } catch (const MoneyRangeError&) {
    // More digits than any amount: no bound the user can have meant.
  }
  return std::nullopt;
}

// Reads the filter, sort and page from the query string, asks the database for the totals and then
// for one page of rows, and wraps the rows in records for the template. The links it builds carry
// the cleaned values rather than the raw ones: sort=foo and per_page=30 become sort=date and
// per_page=50.
void index(RequestContext& ctx) {
  const auto get = [&ctx](const std::string& n) { return ctx.param(n); };
  const LedgerFilter filter = LedgerFilter::from_params(get, read_money);

  const std::string sort_param = ctx.has_param("sort") ? ctx.param("sort") : "date";
  const std::string sort_by = ledger_sort_key(sort_param).value_or("date");
  const std::string sort_dir = ctx.has_param("dir") ? ctx.param("dir") : "desc";
  // Any direction other than "desc" sorts ascending; "desc" applies when the parameter is absent.
  const bool descending = sort_dir == "desc";
  const std::int64_t page = ctx.has_param("page") ? page_number(ctx.param("page")) : 1;
  int per_page = 50;
  // Only a listed size is accepted: 100 is taken, while 30 or a text that is no whole number
  // leaves 50.
  if (auto n = whole_number(ctx.param("per_page"))) {
    for (int size : kPageSizes) {
      if (*n == size) per_page = size;
    }
  }

  // The totals come first because make_page needs the count of matches before the offset of the
  // page can be known.
  const LedgerTotals totals = bank_ledger::totals(ctx.db, filter);
  const PageInfo info = make_page(page, per_page, totals.count);
  auto rows = bank_ledger::page(ctx.db, filter, sort_by, descending, per_page, info.offset());
  // Which empty state to show: an empty ledger says where movements come from.
  const bool ledger_empty = totals.count == 0 && (!filter.any() || !bank_ledger::any_movement(ctx.db));
  // The handler's own queries end here; the rest works on the rows and totals already fetched.
  ctx.db.commit();

  std::vector<MovementRecord> table;
  // Reserving the full size keeps the records in place while they are added, and their addresses
  // are taken only once the table is complete.
  table.reserve(rows.size());
  for (auto& row : rows) table.emplace_back(std::move(row));
  TemplateRecords items;
  items.reserve(table.size());
  for (const auto& r : table) items.push_back(&r);

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs filter_pairs = {{"status", filter.status},
                              {"direction", filter.direction},
                              {"date_from", filter.date_from},
                              {"date_to", filter.date_to},
                              {"amount_min", filter.amount_min},
                              {"amount_max", filter.amount_max},
                              {"q", filter.q}};
  // Puts the filter in front of the extra pairs, so sort and page links keep the filter in force.
  auto url_with = [&](const Pairs& extra) {
    Pairs all = filter_pairs;
    all.insert(all.end(), extra.begin(), extra.end());
    const std::string qs = query_string(all);
    return qs.empty() ? std::string("/bank/") : "/bank/?" + qs;
  };
  auto page_url = [&](std::int64_t n) {
    return url_with(
        {{"sort", sort_by}, {"dir", sort_dir}, {"per_page", std::to_string(per_page)}, {"page", std::to_string(n)}});
  };

  nlohmann::json sort_links;
  // These links carry no page number, so a new order starts again at page 1. On the default view,
  // sorted by date descending, the date link asks for "asc" and the link after that for "desc";
  // the other columns ask for "asc" in both cases.
  for (const char* key : {"date", "amount", "reason", "status"}) {
    const bool active = sort_by == key;
    // The first click on a column sorts ascending; a click on the active column flips it.
    const std::string next_dir = active && !descending ? "desc" : "asc";
    sort_links[key] = {{"url", url_with({{"sort", key}, {"dir", next_dir}, {"per_page", std::to_string(per_page)}})},
                       {"active", active},
                       {"arrow", active ? (descending ? "\u25bc" : "\u25b2") : ""},
                       {"aria", active ? (descending ? "descending" : "ascending") : "none"}};
  }
  nlohmann::json sizes = nlohmann::json::array();
  // per_page is one of the listed sizes by now, so exactly one entry is selected.
  for (int size : kPageSizes) sizes.push_back({{"value", size}, {"selected", size == per_page}});
  nlohmann::json status_options = nlohmann::json::array();
  const std::pair<const char*, const char*> kStatuses[] = {
      {"waiting", "Waiting"}, {"no_candidate", "No candidate"}, {"to_review", "To review"},
      {"linked", "Linked"},   {"dismissed", "Dismissed"},       {"incoming", "Incoming (waiting)"}};
  // No option is selected when the filter's status is empty or not among these values.
  for (const auto& [value, label] : kStatuses) {
    status_options.push_back({{"value", value}, {"label", label}, {"selected", filter.status == value}});
  }

  nlohmann::json unread = nlohmann::json::array();
  if (filter.min_unread) unread.push_back({{"field", "Amount from"}, {"text", filter.amount_min}});
  if (filter.max_unread) unread.push_back({{"field", "Amount to"}, {"text", filter.amount_max}});

  // Counts the rows of this page, whereas totals.count covers the matches on all pages; "empty"
  // and "any_rows" follow the first, "any_match" the second.
  const std::size_t item_count = items.size();
  // The row numbers count from one: an offset of 100 with 20 rows on the page gives 101 and 120.
  // Without a match the first is 0 instead of 1.
  nlohmann::json context = {
      {"q", filter.q},
      {"status", filter.status},
      {"date_from", filter.date_from},
      {"date_to", filter.date_to},
      {"amount_min", filter.amount_min},
      {"amount_max", filter.amount_max},
      {"direction_out", filter.direction == "out"},
      {"direction_in", filter.direction == "in"},
      {"status_options", status_options},
      {"page_sizes", sizes},
      {"sort", sort_links},
      {"sort_by_value", sort_by},
      {"sort_dir_value", sort_dir},
      {"unread_amounts", unread},
      {"any_unread", !unread.empty()},
      {"total_count_text", display_count(totals.count)},
      {"out_total_text", display_cents(totals.out_cents)},
      {"in_total_text", display_cents(totals.in_cents)},
      {"empty", item_count == 0},
      {"ledger_empty", ledger_empty},
      {"any_match", totals.count > 0},
      {"any_rows", item_count != 0},
      {"filtered", filter.any()},
      {"first_row", display_count(info.total == 0 ? 0 : info.offset() + 1)},
      {"last_row", display_count(info.offset() + static_cast<std::int64_t>(item_count))},
      {"page_script", "ledger.js"},
  };
  // The shared pagination partial reads its page under the name the dashboard gives it.
  context["pager"] = {{"invoices", page_json(info, nlohmann::json::array(), page_url)}};
  // The template reads the rows through pointers into table, so table and items must both live
  // until this call returns.
  ctx.render("bank/index.html", std::move(context), "Bank movements", {{"movements", &items}});
}

}  // namespace

// The filter, order and page all travel in the query string of this one GET route, so the address
// alone describes a view.
void register_bank_ledger(App& app) {
  // clang-format off
  add_routes(app, {
      {"GET", "/bank/", "bank.index", index},
  });
  // clang-format on
}

}  // namespace fenra
