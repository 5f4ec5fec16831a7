/*
 * Turns a backup task's series list into the ordered ids to back up. One pass cuts the list at
 * commas, and each trimmed item is tried as "*", then as a range, then as a signed integer. Since
 * items act on the output built so far, "-n" does not affect what a later item adds. The first
 * item that cannot be read ends the call with an error, and the partial selection is dropped.
 */
#include "server/tasks/series_select.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "foundation/cust_error/errors.h"
#include "ravel_shift/parse.h"

namespace server {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t Digits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

size_t Blanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// "digits blanks - blanks digits" as its two digit runs, else nullopt.
std::optional<std::pair<std::string_view, std::string_view>> SplitRange(std::string_view item) {
  const size_t a_end = Digits(item, 0);
  // A leading '-' gives an empty first run, so "-5" is no range and goes on to the integer parse
  // as a removal.
  if (a_end == 0) return std::nullopt;
  size_t i = Blanks(item, a_end);
  if (i >= item.size() || item[i] != '-') return std::nullopt;
  const size_t b_begin = Blanks(item, i + 1);
  const size_t b_end = Digits(item, b_begin);
  // The second run must end the item, so "1-2-3" is no range either and fails in the integer
  // parse.
  if (b_end == b_begin || b_end != item.size()) return std::nullopt;
  return std::pair{item.substr(0, a_end), item.substr(b_begin, b_end - b_begin)};
}

std::optional<int64_t> Bound(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

cust_error::Result<std::vector<int64_t>> SelectSeries(std::string_view list,
                                                      const std::vector<int64_t>& catalogue) {
  const std::unordered_set<int64_t> known(catalogue.begin(), catalogue.end());
  std::vector<int64_t> out;
  size_t pos = 0;
  for (;;) {
    // Without a further comma the item is the rest of the list, so an empty list still gives one
    // empty item to parse.
    const size_t comma = list.find(',', pos);
    const std::string_view item = Trim(
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (item == "*") {
      out.insert(out.end(), catalogue.begin(), catalogue.end());
    } else if (auto range = SplitRange(item)) {
      const std::optional<int64_t> a = Bound(range->first);
      const std::optional<int64_t> b = Bound(range->second);
      if (!a || !b) return cust_error::Error(cust_error::IncorrectSeriesList);
      const int64_t lo = std::min(*a, *b);
      const int64_t hi = std::max(*a, *b);
      // Walking the catalogue instead of the interval keeps its order and bounds the work even for
      // "0-9223372036854775807".
      for (int64_t id : catalogue) {
        if (id >= lo && id <= hi) out.push_back(id);
      }
    } else {
      const ravel_shift::WithError<int64_t> n = ravel_shift::ParseInt64(item);
      if (n.err) return n.err;
      if (n.value >= 0) {
        // An id the catalogue lacks is passed over without an error.
        if (known.contains(n.value)) out.push_back(n.value);
      } else {
        // The magnitude in unsigned arithmetic: -INT64_MIN does not fit.
        const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(n.value);
        std::erase_if(
            out, [&](int64_t id) { return id >= 0 && static_cast<uint64_t>(id) == magnitude; });
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace server
