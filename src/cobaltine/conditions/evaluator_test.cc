/*
 * Checks evaluation end to end: a condition text is parsed, matched against one fixed document and
 * compared with the expected outcome. MatchTable turns the result or the error into a string, so
 * truth values and exact error texts share the same tables. Two single tests add a null tree and
 * the use of one condition by several threads.
 */
#include "cobaltine/conditions/evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cobaltine/conditions/condition.h"

namespace cobaltine {
namespace {

using cross_def::List;
using cross_def::Map;
using cross_def::Value;

// One document with an entry of every kind the store can hand over.
const Map& Doc() {
  // Allocated once and never freed, so no destructor runs at exit. Initialisation of a
  // function-local static is thread-safe, which lets the threaded test call Doc() from its
  // workers.
  static const Map* const doc = new Map{
      {"status", 3.0},  // as read from JSON text
      {"count", int64_t{3}},
      {"small", int8_t{-4}},
      {"ushort", uint16_t{7}},
      {"big", int64_t{9007199254740993}},  // 2^53 + 1: not a double
      {"huge", std::numeric_limits<uint64_t>::max()},
      {"ratio", 0.5f},
      {"nan", std::nan("")},
      {"name", "base1"},
      {"path", "a/b.c"},
      {"pattern", "^ba"},
      {"badpattern", "("},
      {"flag", true},
      {"off", false},
      {"tags", List{"red", "green"}},
      {"ids", List{int64_t{1}, 2.5, uint8_t{9}}},
      {"empty", List{}},
      {"mixed", List{"a", int64_t{1}}},
      {"nested", Map{{"x", int64_t{1}}}},
      {"null", Value()},
      {"a.b", "dotted"},
      {"$2", int64_t{2}},
      {"C1", int64_t{6}},
  };
  return *doc;
}

struct MatchCase {
  const char* condition;
  const char* want;  // "true", "false" or the error text
};

class MatchTable : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, OverTheDocument) {
  auto cond = ParseCondition(GetParam().condition);
  // A condition that does not parse ends the case here, so the error texts in the tables come from
  // evaluation and not from the parser.
  ASSERT_TRUE(cond.ok()) << GetParam().condition << ": " << cond.error().Text();
  const auto r = cond->Match(Doc());
  const std::string got = r.ok() ? (*r ? "true" : "false") : r.error().Text();
  EXPECT_EQ(got, GetParam().want) << GetParam().condition;
}

// The entry big holds 2^53 + 1. As a double it would round to 9007199254740992 and equal that
// literal, so these cases fail if comparison ever goes through double. Likewise
// 18446744073709551615 lies above the int64_t maximum, 9223372036854775807, and must stay
// unsigned.
INSTANTIATE_TEST_SUITE_P(
    Numbers, MatchTable,
    testing::Values(MatchCase{"[status] == 3 AND [name] =~ /^ba/", "true"},
                    MatchCase{"[count] == 3 AND [count] == [status]", "true"},
                    // Comparisons bind tighter than AND: no "(x AND [count]) == 3" here.
                    MatchCase{"[count] == 3 OR [count] == 2 AND [count] == 3", "true"},
                    // Every numeric kind of a document is a number.
                    MatchCase{"[small] == -4 AND [ushort] >= 7 AND [ratio] < 1", "true"},
                    MatchCase{"[huge] == 18446744073709551615 AND [huge] > 9223372036854775807",
                              "true"},
                    // 64-bit integers compare exactly, also against doubles.
                    MatchCase{"[big] == 9007199254740992", "false"},
                    MatchCase{"[big] == 9007199254740993", "true"},
                    MatchCase{"[big] > 9007199254740992.0", "true"},
                    MatchCase{"C1 > 5 AND $2 == 2", "true"},
                    MatchCase{"[nan] == [nan] OR [nan] < 1 OR [nan] >= 1", "false"},
                    MatchCase{"[nan] != [nan]", "true"},
                    MatchCase{"[count] IN [1, 3.0] AND [count] NOT IN [1, 2]", "true"},
                    MatchCase{"2.5 IN [ids] AND 9 IN [ids] AND 3 NOT IN [ids]", "true"},
                    MatchCase{"[count] == \"3\"", "cannot compare number with non-number"},
                    MatchCase{"[count] < \"3\"", "literal is not a number: \"3\""},
                    MatchCase{"[name] >= 1", "literal is not a number: \"base1\""}));

// The error text shows which operand was refused: [flag] AND [count] prints 3.000, the right side,
// because the left one is a boolean. The [a][b] case reaches the entry keyed a.b.
INSTANTIATE_TEST_SUITE_P(
    TextsAndBooleans, MatchTable,
    testing::Values(
        MatchCase{"[name] == \"base1\" AND [name] != \"base\"", "true"},
        MatchCase{"[name] == 1", "cannot compare string with non-string"},
        MatchCase{"[flag]", "true"}, MatchCase{"[off]", "false"},
        MatchCase{"[flag] == true AND [off] != true", "true"},
        MatchCase{"[flag] == 1", "Cannot compare boolean with non-boolean"},
        MatchCase{"[flag] != 1", "cannot compare boolean with non-boolean"},
        MatchCase{"[flag] XOR [off] AND [flag] NAND [off]", "true"},
        MatchCase{"[flag] NAND [flag]", "false"},
        MatchCase{"[flag] AND [count]", "literal is not a boolean: 3.000"},
        MatchCase{"[a][b] == \"dotted\"", "true"},
        MatchCase{"[name] IN [\"a\", \"base1\"] AND [name] NOT IN [tags]", "true"},
        MatchCase{"\"green\" IN [tags] AND \"x\" NOT IN [empty] AND 1 NOT IN [empty]", "true"},
        MatchCase{"[name] IN [1, 2]", "literal is not a slice of string: [1 2]"},
        MatchCase{"[count] IN [tags]", "literal is not a slice of float64: [red green]"},
        MatchCase{"[flag] IN [tags]",
                  "can not evaluate Literal of unknow type true BooleanLiteral"},
        // A one-element bracket is a variable, not a list.
        MatchCase{"[name] IN [7]", "argument: 7 not found"},
        // Lists on the left compare as nothing.
        MatchCase{"[tags] == [tags] OR [tags] != [tags]", "false"}));

// The entries pattern and badpattern are compiled during the match, which is why the broken one
// gets through parsing and fails only in evaluation.
INSTANTIATE_TEST_SUITE_P(
    Patterns, MatchTable,
    testing::Values(MatchCase{"[path] =~ /b\\.c/ AND [path] !~ /^b/", "true"},
                    MatchCase{"[name] =~ /ba se/", "true"},  // the pattern is "base"
                    MatchCase{"[name] =~ [pattern]", "true"},
                    MatchCase{"[name] =~ [badpattern]", "error parsing regexp: missing ): ("},
                    MatchCase{"[name] !~ 5", "literal is not a string: 5.000"},
                    MatchCase{"[count] =~ /3/", "literal is not a string: 3.000"}));

// Lookup errors come before operand checks: [missing] OR [count] reports the missing entry and
// does not reach the check that would refuse 3.000 as a boolean. The last three cases evaluate
// without error inside the tree and are refused at the root for not being booleans.
INSTANTIATE_TEST_SUITE_P(
    Errors, MatchTable,
    testing::Values(
        MatchCase{"[missing] == 1", "argument: missing not found"},
        // Both sides are evaluated: a true left side does not hide an error.
        MatchCase{"[flag] OR [missing]", "argument: missing not found"},
        MatchCase{"[missing] OR [count]", "argument: missing not found"},
        MatchCase{"[nested] == 1", "unsupported argument nested type: map"},
        MatchCase{"[null] == 1", "unsupported argument null type: null"},
        MatchCase{"[mixed] == 1", "unsupported argument mixed type: list"},
        MatchCase{"5", "unexpected result of the root expression: NumberLiteral(5.000)"},
        MatchCase{"[count]", "unexpected result of the root expression: NumberLiteral(3.000)"},
        MatchCase{"([name])",
                  "unexpected result of the root expression: StringLiteral(\"base1\")"}));

TEST(Evaluate, NoTree) {
  // Calls Evaluate directly, because Match would first need a Condition built around a null root.
  const auto r = Evaluate(nullptr, Doc());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "provided expression is nil");
}

// The store hands one parsed condition and its cached documents to every
// reader at once.
TEST(Evaluate, SharedBetweenThreads) {
  // The terms take both routes to a pattern: /^ba/ is compiled once and shared by the threads,
  // while [pattern] is compiled anew in each evaluation.
  auto cond = ParseCondition("[name] =~ /^ba/ AND [count] IN [1, 3] AND [name] =~ [pattern]");
  ASSERT_TRUE(cond.ok()) << cond.error().Text();
  std::vector<std::thread> threads;
  // Sized before the threads start and written by index, so each thread touches its own int and
  // needs no lock.
  std::vector<int> passed(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The copy shares its tree with cond, so the threads read the same nodes at the same time.
      const Condition mine = *cond;
      for (int i = 0; i < 500; ++i) passed[t] += mine.Passes(Doc()) ? 1 : 0;
    });
  }
  // Joining makes the counts final before they are read, and keeps cond and passed alive for as
  // long as the threads use them.
  for (auto& th : threads) th.join();
  // The document passes in every round, since name is base1 and count is 3, so each of the four
  // threads must count 500.
  EXPECT_EQ(passed, std::vector<int>(4, 500));
}

}  // namespace
}  // namespace cobaltine
