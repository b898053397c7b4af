#pragma once
// The list an invoice is walked in from the editor: the review queue, or a dashboard list with
// its filter, search, sort and page. The editor carries it in its URL as `from`, the list page's
// own address ("/review/", "/?q=acme&sort=company_name").
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/review_queue.hpp"

namespace fenra {

class Session;
struct Invoice;

namespace review {

struct Walk {
  bool review_queue = false;  // else a dashboard list
  std::string from;           // the list page's address, as carried on
  ListNeighbours where;
};

// The walk that `from` names for this invoice; nothing for an empty or unknown `from` (only the
// review queue's and the dashboard's addresses are lists). Never throws for any text; throws only
// what the database throws.
std::optional<Walk> walk_from(Session& s, const std::string& from, const Invoice& invoice);

// What the editor shows and its script reads: the place in words, previous and next with their
// editor addresses, where the list page is and what comes after the last invoice.
nlohmann::json walk_json(const Walk& walk);

}  // namespace review
}  // namespace fenra
