// The review inbox: the invoices that need a look, opened one at a time in the editor, and the
// place of an invoice in the list the editor walks (the inbox's queue or a dashboard list).
#include "app/routes/review.hpp"

#include <map>

#include "app/app.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_query.hpp"
#include "app/routes/routes.hpp"
#include "app/web/context.hpp"
#include "app/web/format.hpp"

namespace fenra {

namespace review {

namespace {

constexpr const char* kInbox = "/review/";

std::string editor_url(std::int64_t id, const std::string& from) {
  return "/invoices/" + std::to_string(id) + "?from=" + url_encode(from);
}

nlohmann::json url_or_null(const std::optional<std::int64_t>& id, const std::string& from) {
  return id ? nlohmann::json(editor_url(*id, from)) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<Walk> walk_from(Session& s, const std::string& from, const Invoice& invoice) {
  Walk walk;
  walk.from = from;
  if (from == kInbox) {
    walk.review_queue = true;
    walk.where = review_queue::neighbours(s, invoice.id, invoice.pdf_number.value_or(0));
    return walk;
  }
  if (from != "/" && from.rfind("/?", 0) != 0) return std::nullopt;
  // The dashboard's own reading of its address: the same filter, and the sort with its defaults
  // and fall-backs (an unknown key sorts by PDF number, anything but "desc" ascending).
  httplib::Params params;
  if (from.size() > 2) httplib::detail::parse_query_text(from.substr(2), params);
  const auto get = [&params](const std::string& name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  const InvoiceFilter filter = InvoiceFilter::from_params(get);
  const auto column = sort_column_for(params.count("sort") ? get("sort") : "pdf_number");
  const bool descending = !params.count("dir") || get("dir") == "desc";
  walk.where = invoice_query::neighbours(s, filter, column.value_or("pdf_number"), descending, invoice.id);
  return walk;
}

nlohmann::json walk_json(const Walk& walk) {
  const ListNeighbours& at = walk.where;
  std::string place;
  if (walk.review_queue) {
    if (at.position > 0) {
      place = "Invoice " + display_count(at.position) + " of " + display_count(at.total) + " to review";
    } else if (at.total > 0) {
      place = "Reviewed; " + display_count(at.total) + " left to review";
    } else {
      place = "Nothing left to review";
    }
  } else {
    place = at.position > 0 ? "Invoice " + display_count(at.position) + " of " + display_count(at.total)
                            : std::string("Not in this list");
  }
  return {
      {"list", walk.review_queue ? "review" : "dashboard"},
      {"list_name", walk.review_queue ? "Review" : "Dashboard"},
      {"from", walk.from},
      {"back_url", walk.from},
      {"position", at.position},
      {"total", at.total},
      {"position_text", place},
      {"previous_url", url_or_null(at.previous, walk.from)},
      {"next_url", url_or_null(at.next, walk.from)},
      // After the last invoice: the inbox again (finished, or the invoices passed over on the
      // way), or the dashboard list.
      {"after_last_url", walk.review_queue ? std::string(kInbox) : walk.from},
  };
}

}  // namespace review

namespace {

// Opens the first invoice of the queue in the editor, walking the queue; when it is empty, says
// so.
void index(RequestContext& ctx) {
  const auto first = review_queue::first(ctx.db);
  ctx.db.commit();
  if (first) {
    ctx.redirect("/invoices/" + std::to_string(*first) + "?from=" + url_encode("/review/"));
    return;
  }
  ctx.render("review/index.html", {{"page_script", "review.js"}}, "Review");
}

void count(RequestContext& ctx) {
  const std::int64_t n = review_queue::count(ctx.db);
  ctx.db.commit();
  ctx.json({{"count", n}});
}

}  // namespace

void register_review(App& app) {
  // clang-format off
  add_routes(app, {
      {"GET", "/review/",          "review.index", index},
      {"GET", "/review/api/count", "review.count", count},
  });
  // clang-format on
}

}  // namespace fenra
