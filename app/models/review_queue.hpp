#pragma once
// The invoices that need a person's look, walked one at a time from the review inbox: not
// validated, or with fields on their review list, or flagged as a possible duplicate of another.
#include <cstdint>
#include <optional>

namespace fenra {

class Session;

// Where one invoice stands in an ordered list of invoices (the review queue, a dashboard
// filter): `position` counts from 1 and is 0 when the invoice is not in the list; `previous` and
// `next` are the ids of its neighbours, or of the list's nearest members when it is not in it.
struct ListNeighbours {
  std::int64_t position = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> previous;
  std::optional<std::int64_t> next;
};

namespace review_queue {

// The condition, in SQL over the `invoices` table, that puts an invoice in the queue. The
// schema's partial index is declared with this very text, so that counting and walking the queue
// read that index alone. Notes that are not JSON put nothing in it (readers skip such notes);
// the review list and the duplicate flag are judged as the notes' readers judge them.
const char* condition_sql();

// Number of invoices in the queue; kept with the connection until the data changes. Throws
// only what the database throws.
std::int64_t count(Session& s);

// The first invoice of the queue (lowest PDF number first: the oldest upload is looked at
// first), or nothing when the queue is empty.
std::optional<std::int64_t> first(Session& s);

// Where the invoice `id`, whose PDF number is `pdf_number`, stands in the queue. An invoice that
// has just left the queue (validated a moment ago) still has the queue's invoices around it as
// neighbours, so that a walk goes on from where it was.
ListNeighbours neighbours(Session& s, std::int64_t id, std::int64_t pdf_number);

}  // namespace review_queue
}  // namespace fenra
