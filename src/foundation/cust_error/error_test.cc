/*
 * Pins the error table, the texts built from it, recognition through causes, and the Result
 * wrapper. Expected texts carry literal codes, so changing a code or message breaks the cases that
 * quote it. Sentinels and a second domain are made locally, which tests matching without adding to
 * the server's table.
 */
#include "foundation/cust_error/error.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/cust_error/errors.h"
#include "foundation/cust_error/result.h"

namespace cust_error {
namespace {

TEST(ErrorTable, HoldsEveryCodeOnceWithItsText) {
  const auto& all = AllErrors();
  // Counts the list, not the definitions, so it has to change with each entry added to
  // AllErrors().
  ASSERT_EQ(all.size(), 140u);
  std::set<int64_t> codes;
  std::set<std::string_view> names;
  for (const ErrorEntry* e : all) {
    // insert().second is false on a repeat, so a duplicate code fails here and is printed.
    EXPECT_TRUE(codes.insert(e->code).second) << e->code;
    EXPECT_TRUE(names.insert(e->name).second) << e->name;
    EXPECT_TRUE(e->numbered());
    EXPECT_EQ(Error(*e).Text(), "#" + std::to_string(e->code) + " " + std::string(e->message));
  }
  EXPECT_EQ(all.front(), &BaseNotFound);
  EXPECT_EQ(all.back(), &IndexNotFound);
}

TEST(ErrorText, NumberedAndContextForms) {
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {BaseNotFound, "#10001 base not found"},
      {BaseBusy, "#100019 base is busy"},
      {IncorrectParamTimeMax, "#110011 incorrect time max"},
      {DataBadBlobFormat, "#140012 нарушена целостность данных типа blob"},
      {Error::WithContext(DataTimeout, "x"), "x: #14006 timeout"},
      {Error::Wrap(DataContextDone, Error::Plain("context canceled")), "#14002 data context done"},
      {Error::Plain("invalid time"), "invalid time"},
      {Error(), ""},
  };
  // The Wrap case shows no cause in its text, whereas a context goes in front of the number.
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
}

TEST(ErrorRecognition, ByIdentityAndByCodeThroughCauses) {
  Error wrapped = Error::Plain("read failed", Error::WithContext(DataContextDone, "range"));
  EXPECT_TRUE(Is(wrapped, DataContextDone));
  // == wants the bare instance; wrapped is a plain error whose cause holds the entry, so it takes
  // Is() to find it.
  EXPECT_FALSE(wrapped == DataContextDone);
  EXPECT_FALSE(Is(wrapped, DataTimeout));

  Error bare = BaseInUsed;
  EXPECT_TRUE(bare == BaseInUsed);
  EXPECT_FALSE(bare == BaseNotFound);

  // Same message, different errors.
  EXPECT_EQ(Error(BaseIncorrectName).Text().substr(7), Error(IncorrectBaseName).Text().substr(7));
  // Codes 10010 and 11002 differ, and the code decides, not the shared message.
  EXPECT_FALSE(Is(BaseIncorrectName, IncorrectBaseName));

  // A numbered entry of another domain with the same code is another error.
  static const ErrorDomain other{"other"};
  static const ErrorEntry other_10001{other, 10001, "X", "x"};
  // Both codes are 10001, but the domain addresses differ.
  EXPECT_FALSE(Is(other_10001, BaseNotFound));

  // Sentinel plain errors match by identity only.
  static const ErrorEntry sentinel{kPlainErrors, 0, "S", "invalid type"};
  static const ErrorEntry sentinel2{kPlainErrors, 0, "S2", "invalid type"};
  EXPECT_EQ(Error(sentinel).Text(), "invalid type");
  EXPECT_EQ(Error(sentinel).Code(), 0);
  EXPECT_TRUE(Is(Error::Plain("ctx", sentinel), sentinel));
  // Equal code and text do not help: numbered() is false, which leaves the address comparison.
  EXPECT_FALSE(Is(sentinel, sentinel2));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<int> bad = BaseNotFound;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error() == BaseNotFound);
  EXPECT_EQ(bad.value_or(7), 7);
}

// Passed on by a caller, an empty error would read as success.
TEST(Result, AnEmptyErrorStillFails) {
#ifndef NDEBUG
  // With NDEBUG the assertion is compiled out, which leaves the fallback below to be tested.
  GTEST_SKIP() << "debug builds stop at the assertion";
#else
  Result<int> r = Error();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error());
  EXPECT_NE(r.error().Text(), "");
#endif
}

}  // namespace
}  // namespace cust_error
