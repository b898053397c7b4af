#pragma once
// Optional values as test failures show them: the value's own text, or "-" when there is none.
#include <optional>
#include <string>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra::testing::shown {

inline std::string money(const std::optional<Money>& m) {
  return m ? m->to_string() : "-";
}
inline std::string date(const std::optional<Date>& d) {
  return d ? d->iso() : "-";
}
inline std::string text(const std::optional<std::string>& s) {
  return s ? *s : "-";
}

}  // namespace fenra::testing::shown
