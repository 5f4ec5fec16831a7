/*
 * Checks the names that callers supply before they become paths. Keys and collection elements
 * share the tests in BadElement, and a refusal quotes the text as it was given. JoinPath only
 * joins, so its input must have been checked before.
 */
#include "cobaltine/util/store_paths.h"

#include "cobaltine/cust_error/prj_error.h"
#include "cobaltine/util/file_io.h"
#include "foundation/text/json_writer.h"

namespace cobaltine {

using cust_error::Error;

namespace {

// The text is quoted as a JSON string, so control characters in it show up escaped.
Error Refuse(const cust_error::ErrorEntry& entry, std::string_view text) {
  std::string msg(entry.message);
  msg += ' ';
  util::AppendJsonString(msg, text);
  return Error::Plain(std::move(msg), entry);
}

bool BadElement(std::string_view el) {
  return el.empty() || el == "." || el == ".." || el.find('\\') != std::string_view::npos ||
         el.find('\0') != std::string_view::npos;
}

}  // namespace

Error CheckKey(std::string_view key) {
  if (BadElement(key) || key.find('/') != std::string_view::npos || key.starts_with(kTempPrefix)) {
    return Refuse(InvalidKey, key);
  }
  return {};
}

cust_error::Result<std::string> NormalizeCollection(std::string_view collection) {
  std::string_view rel = collection;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (rel.empty()) return Refuse(InvalidCollection, collection);
  size_t i = 0;
  while (true) {
    size_t j = rel.find('/', i);
    // For the last element j is npos, and substr then takes the rest. In "a//b" the middle element
    // is empty, so the path is refused.
    if (BadElement(rel.substr(i, j == std::string_view::npos ? j : j - i))) {
      return Refuse(InvalidCollection, collection);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return std::string(rel);
}

std::string JoinPath(std::string_view root, std::string_view rel) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace cobaltine
