/*
 * Checks how options merge along a collection path and how trigger patterns match a folder prefix.
 * The first test takes the server's options from the test helpers, while the others build their
 * own small input. The calls under test work on plain values, with no store opened.
 */
#include "cobaltine/options.h"

#include <gtest/gtest.h>

#include "cobaltine/encoders/json.h"
#include "cobaltine/encoders/msgpack.h"
#include "cobaltine/test_util.h"

namespace cobaltine {
namespace {

using cobaltine_test::kUdlKey;
using cobaltine_test::ServerOptions;

struct OptionCase {
  const char* path;
  const char* pk;
  bool sealed;
  const EncoderT* encoder;
};

TEST(OptionsTest, ServerCollections) {
  const OptionsT options = ServerOptions();
  const OptionCase cases[] = {
      {"bases", "name", false, &Json},
      {"tasks", "ID", false, &Json},
      {"schedules", "Id", false, &Json},
      {"grp", "id", false, &Json},
      {"grp/base1/.g7", "id", false, &Json},
      {"other", "id", false, &Json},
      // The users collection and everything below it stays sealed.
      {"udl", "HashLogin", true, &Msg},
      {"udl/", "HashLogin", true, &Msg},
      {"udl/a", "HashLogin", true, &Msg},
      {"udl/a/b/c", "HashLogin", true, &Msg},
      // Prefixes are matched as written.
      {"/bases", "id", false, &Json},
      {"", "id", false, &Json},
  };
  for (const OptionCase& tc : cases) {
    OptionsInstT o = options.CalcOption(tc.path);
    EXPECT_EQ(o.PK, tc.pk) << tc.path;
    EXPECT_EQ(o.Encryption, tc.sealed) << tc.path;
    // Compares addresses: Json and Msg are global objects, so the pointer tells which encoder was
    // chosen.
    EXPECT_EQ(&o.GetEncoder(), tc.encoder) << tc.path;
    EXPECT_EQ(o.SecureKey, tc.sealed ? kUdlKey : "") << tc.path;
    EXPECT_TRUE(o.Ident) << tc.path;
    EXPECT_EQ(o.Tag, "prj") << tc.path;
  }
}

TEST(OptionsTest, MergeRules) {
  OptionsT options;
  options.Opt.PK = "id";
  options.Opt.Ident = false;
  OptionsInstT sealed;
  sealed.Encryption = true;
  sealed.SecureKey = "k1";
  sealed.Encoder = &Msg;
  sealed.Ident = true;  // never taken from an entry
  options.Direct["s"] = sealed;
  OptionsInstT open;  // no key, no encoder, sealing off
  open.PK = "name";
  options.Direct["s/open"] = open;
  OptionsInstT any;
  any.Tag = "t";
  any.Encryption = true;
  options.Direct["*/w"] = any;
  OptionsInstT root;
  root.PK = "root";
  options.Direct["*/"] = root;

  OptionsInstT o = options.CalcOption("s/open");
  EXPECT_FALSE(o.Encryption);  // a nested entry turns sealing off again
  // The inner entry has no key and no encoder, so those of "s" remain; only PK and Encryption are
  // replaced.
  EXPECT_EQ(o.SecureKey, "k1");
  EXPECT_EQ(&o.GetEncoder(), &Msg);
  EXPECT_EQ(o.PK, "name");
  EXPECT_FALSE(o.Ident);

  o = options.CalcOption("x/w");  // "*/" and one element, at any depth
  EXPECT_TRUE(o.Encryption);
  EXPECT_EQ(o.Tag, "t");
  EXPECT_EQ(o.PK, "id");

  o = options.CalcOption("s/w");  // each prefix adds its entry in turn
  EXPECT_TRUE(o.Encryption);
  EXPECT_EQ(o.Tag, "t");
  EXPECT_EQ(&o.GetEncoder(), &Msg);

  EXPECT_EQ(options.CalcOption("/x").PK, "root");  // the empty first element
}

TEST(OptionsTest, TriggerPatterns) {
  // "bases/" must stand at the end, so a deeper folder fails; "ase*" may begin inside a name, and
  // "*" alone matches everything.
  struct Case {
    const char* pattern;
    const char* prefix;
    bool match;
  } cases[] = {
      {"bases/", "/r/cfg/bases/", true}, {"bases/", "/r/cfg/bases/x/", false},
      {"ase*", "/r/cfg/bases/", true},   {"grp*", "/r/cfg/grp/b1/.g7/", true},
      {"grp*", "/r/cfg/tasks/", false},  {"*", "/r/cfg/any/", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(TriggerMatches(tc.pattern, tc.prefix), tc.match) << tc.pattern << " " << tc.prefix;
  }
}

}  // namespace
}  // namespace cobaltine
