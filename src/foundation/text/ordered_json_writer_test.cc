/*
 * Checks the writer's whole text after chained calls, covering commas, nesting, escaping and
 * recovery from a failed document.
 */
#include "foundation/text/ordered_json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace util {
namespace {

TEST(OrderedJsonWriter, KeepsTheOrderOfTheCallsAndNests) {
  OrderedJsonWriter w;
  w.BeginObject().Key("cmd").String("a\"b").Key("id").String("<1>").Key("p").Null();
  w.Key("list").BeginArray().Int(-3).Bool(true).BeginObject().EndObject().EndArray();
  w.Key("code").Int(0).Key("desc").String("").EndObject();
  EXPECT_EQ(w.Text(),
            R"({"cmd":"a\"b","id":"\u003c1\u003e","p":null,"list":[-3,true,{}],"code":0,"desc":""})");
}

TEST(OrderedJsonWriter, DocumentsKeepTheirInsertionOrderAndBadNumbersFail) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["z"] = 1;
  doc["a"] = 0.5;
  OrderedJsonWriter w;
  w.BeginArray();
  ASSERT_FALSE(w.Value(doc));
  // A true result means an error. The NaN must leave no stray comma behind, so the 2 written next
  // still follows the first document directly.
  EXPECT_TRUE(w.Value(nlohmann::ordered_json(std::nan(""))));
  w.Int(2).EndArray();
  EXPECT_EQ(w.Text(), R"([{"z":1,"a":0.5},2])");
}

}  // namespace
}  // namespace util
