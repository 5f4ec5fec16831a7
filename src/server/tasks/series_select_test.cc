/*
 * Checks SelectSeries with two tables: one compares the selected ids, including order and repeats,
 * the other the error of a list that cannot be read. A null text in the second table asks for the
 * error code of a range bound, while the other rows compare the integer parser's message, which
 * quotes the item.
 */
#include "server/tasks/series_select.h"

#include <gtest/gtest.h>

#include "foundation/cust_error/errors.h"

namespace server {
namespace {

TEST(SeriesSelect, Table) {
  const std::vector<int64_t> catalogue = {1, 2, 3, 5, 9, 10, 12};
  struct Row {
    const char* list;
    std::vector<int64_t> want;
  };
  // The catalogue has gaps at 4, 6 to 8 and 11, so "5-7" gives just 5.
  const Row rows[] = {
      {"*,-5", {1, 2, 3, 9, 10, 12}},
      {"10-3", {3, 5, 9, 10}},
      {"3-10", {3, 5, 9, 10}},
      {"1, 2,2", {1, 2, 2}},
      {" 5-7", {5}},
      {"9 - 12 ", {9, 10, 12}},
      {" * ", {1, 2, 3, 5, 9, 10, 12}},
      {"7", {}},        // not in the catalogue
      {"1,-1,1", {1}},  // removed, then added again
      {"2,2,-2", {}},   // removes every copy
      {"+3", {3}},
      {"-9223372036854775808", {}},  // its magnitude fits no id
      {"1,-9223372036854775808", {1}},
      {"0-9223372036854775807", {1, 2, 3, 5, 9, 10, 12}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    auto got = SelectSeries(row.list, catalogue);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, row.want);
  }
}

TEST(SeriesSelect, Errors) {
  struct Row {
    const char* list;
    const char* text;  // null: 11036
  };
  // "5-" lacks its second digit run and so fails as an integer; a complete pair of runs is needed
  // to reach the bound check.
  const Row rows[] = {
      {"a", "invalid syntax: \"a\""},
      {"5-", "invalid syntax: \"5-\""},
      {"1,,2", "invalid syntax: \"\""},
      {"1-2-3", "invalid syntax: \"1-2-3\""},
      {"9223372036854775808", "value out of range: \"9223372036854775808\""},
      {"1-9223372036854775808", nullptr},
      {"99999999999999999999-1", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    auto got = SelectSeries(row.list, {1, 2});
    ASSERT_FALSE(got.ok());
    if (row.text == nullptr) {
      EXPECT_TRUE(cust_error::Is(got.error(), cust_error::IncorrectSeriesList));
    } else {
      EXPECT_EQ(got.error().Text(), row.text);
    }
  }
}

}  // namespace
}  // namespace server
