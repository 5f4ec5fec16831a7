/*
 * One thread reads the process-wide tag name while another keeps switching it, and each view must
 * stay readable.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cobaltine/structs/field.h"

namespace cobaltine {
namespace {

TEST(DefaultTagNameTest, SetWhileOtherThreadsReadStaysValid) {
  // Copied into a string, so the name can be restored for later tests.
  const std::string old(DefaultTagName());
  std::thread reader([] {
    for (int i = 0; i < 2000; ++i) {
      std::string_view name = DefaultTagName();
      ASSERT_TRUE(name == "structs" || name == "db" || name == "json") << name;
    }
  });
  for (int i = 0; i < 2000; ++i) SetDefaultTagName(i % 2 == 0 ? "db" : "json");
  reader.join();
  SetDefaultTagName(old);
  EXPECT_EQ(DefaultTagName(), old);
}

}  // namespace
}  // namespace cobaltine
