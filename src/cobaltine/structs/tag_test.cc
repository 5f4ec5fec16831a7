/*
 * Checks TagSetT::Parse and Find, first in constant expressions, where a failure stops the build,
 * and then at run time over tables of good and malformed text. The run-time half is needed for the
 * malformed cases, because a throw can only be caught there.
 */
#include "cobaltine/structs/tag.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace cobaltine {
namespace {

// Parsing happens in constant expressions.
constexpr TagSetT kUser = TagSetT::Parse("db:\"name,omitempty\"  json:\"login\" db:\"other\"");
static_assert(kUser.size() == 3);
// Two tags are called db and both count towards the size, but Find returns the first, so "other"
// is not reached.
static_assert(kUser.Find("db")->key == "name");
static_assert(kUser.Find("db")->text == "name,omitempty");
static_assert(kUser.Find("msgpack") == nullptr);

TEST(TagTest, KeysAndOptions) {
  struct Case {
    const char* tags;
    const char* key;
    bool omitempty, omitnested, flatten, as_string, skip;
  };
  // For "sub,flatten,omitnested" the commas at 3 and 11 cut out "flatten" and then "omitnested".
  // "-," is not exactly "-", so it is a key followed by one empty option.
  const Case cases[] = {
      {"db:\"name\"", "name", false, false, false, false, false},
      {"db:\"name,omitempty\"", "name", true, false, false, false, false},
      {"db:\",omitempty\"", "", true, false, false, false, false},
      {"db:\"sub,flatten,omitnested\"", "sub", false, true, true, false, false},
      {"db:\"t,string,unknown\"", "t", false, false, false, true, false},
      {"db:\"-\"", "-", false, false, false, false, true},
      {"db:\"-,\"", "-", false, false, false, false, false},  // the key "-", kept
      {"db:\"\"", "", false, false, false, false, false},
      {"json:\"x\" db:\"y\"", "y", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    TagSetT set = TagSetT::Parse(c.tags);
    const TagT* t = set.Find("db");
    ASSERT_NE(t, nullptr) << c.tags;
    EXPECT_EQ(t->key, c.key) << c.tags;
    EXPECT_EQ(t->omitempty, c.omitempty) << c.tags;
    EXPECT_EQ(t->omitnested, c.omitnested) << c.tags;
    EXPECT_EQ(t->flatten, c.flatten) << c.tags;
    EXPECT_EQ(t->as_string, c.as_string) << c.tags;
    EXPECT_EQ(t->skip, c.skip) << c.tags;
  }
  EXPECT_EQ(TagSetT::Parse("").size(), 0u);
  EXPECT_EQ(TagSetT::Parse("   ").size(), 0u);
}

TEST(TagTest, MalformedTagsAreRefused) {
  // The last entry has seven tags, one above kMaxTags.
  const char* cases[] = {"db",
                         "db:name",
                         "db:\"name",
                         ":\"x\"",
                         "d b:\"x\"",
                         "db:\"a\\\"b\"",
                         "a:\"\" b:\"\" c:\"\" d:\"\" e:\"\" f:\"\" g:\"\""};
  for (const char* c : cases) {
    EXPECT_THROW(TagSetT::Parse(c), std::invalid_argument) << c;
  }
}

}  // namespace
}  // namespace cobaltine
