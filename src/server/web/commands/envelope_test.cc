/*
 * Checks the two decoders on good, mistyped, malformed and very deeply nested messages, then takes
 * a request at the nesting limit through the encoders. The helpers build the nested texts, and
 * tables of cases feed them to DecodeRequest and DecodeHeader. Several texts are used against
 * both: what the first refuses for depth, the second must still read, or refuse for a reason of
 * its own.
 */
#include "server/web/commands/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/cust_error/errors.h"
#include "server/web/commands/web_json.h"

namespace server::web {
namespace {

// `n` nested objects {"a":...} around `inner`.
std::string Objects(size_t n, std::string_view inner = "1") {
  std::string s;
  // Each level takes six bytes: five for {"a": and one for the closing brace. Objects(2) is
  // {"a":{"a":1}}.
  s.reserve(n * 6 + inner.size());
  for (size_t i = 0; i < n; ++i) s += "{\"a\":";
  s += inner;
  s.append(n, '}');
  return s;
}

std::string Arrays(size_t n, std::string_view inner = "") {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// A request whose whole text nests `depth` levels: the envelope is one.
std::string PingNested(size_t depth) {
  // `depth` must be at least 2: at 1 there are no brackets and "p" is left without a value.
  // PingNested(64) is the request object around 63 arrays.
  return R"({"cmd":"ping","id":"x","p":)" + Arrays(depth - 1) + "}";
}

TEST(DecodeRequestTest, ReadsTheThreeKeysAndRefusesWrongTypes) {
  struct Case {
    std::string text;
    bool ok;
    std::string cmd{}, id{};
  };
  const Case cases[] = {
      {R"({"cmd":"ping","id":"1","p":{"a":1}})", true, "ping", "1"},
      {R"({"CMD":"ping","Id":"2","other":[1]})", true, "ping", "2"},
      {R"({"cmd":null,"id":null})", true, "", ""},
      {R"({"cmd":"ping","id":3})", false},
      // An "id" that is an object or an array is no text either: not decoded.
      {R"({"cmd":"ping","id":{}})", false},
      {R"({"cmd":"ping","id":{"a":"b"}})", false},
      {R"({"cmd":"ping","id":["x"]})", false},
      {R"({"cmd":["ping"],"id":"4"})", false},
      {R"(["ping"])", false},
      {R"("ping")", false},
      {R"({"cmd":"ping")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    cust_error::Result<InPacketT> in = DecodeRequest(c.text);
    // An assertion that ends the test, because the lines below read the value of a result that
    // must be good.
    ASSERT_EQ(in.ok(), c.ok) << c.text;
    if (!c.ok) {
      // BadPacket is kept for depth alone, so a wrong type or broken JSON must come back as
      // another error.
      EXPECT_FALSE(cust_error::Is(in.error(), cust_error::BadPacket)) << c.text;
      continue;
    }
    EXPECT_EQ(in->Command, c.cmd) << c.text;
    EXPECT_EQ(in->Id, c.id) << c.text;
  }
}

TEST(DecodeRequestTest, NestingIsBoundedBeforeAnythingIsBuilt) {
  // Exactly 64 levels still pass; the first case below has 65.
  ASSERT_TRUE(DecodeRequest(PingNested(kMaxRequestDepth)).ok());
  struct Case {
    const char* name;
    std::string text;
  };
  // The unclosed case keeps only the 100,000 opening brackets. It is malformed as well, yet must
  // give BadPacket, since the depth scan runs before the parser.
  const Case deep[] = {
      {"one level too deep", PingNested(kMaxRequestDepth + 1)},
      {"100,000 objects", R"({"cmd":"ping","id":"x","p":)" + Objects(100000) + "}"},
      {"1,000,000 arrays", R"({"cmd":"ping","id":"x","p":)" + Arrays(1000000) + "}"},
      {"unclosed", R"({"cmd":"ping","id":"x","p":)" + Arrays(100000).substr(0, 100000)},
  };
  for (const Case& c : deep) {
    cust_error::Result<InPacketT> in = DecodeRequest(c.text);
    ASSERT_FALSE(in.ok()) << c.name;
    EXPECT_TRUE(cust_error::Is(in.error(), cust_error::BadPacket)) << c.name;
  }
  // Brackets inside texts, escaped quotes included, are no nesting.
  const std::string texts = R"({"cmd":"ping","id":"x","p":[")" + std::string(200, '[') +
                            R"(\"{{{{",")" + std::string(200, '{') + R"("]})";
  // The true depth is 2. Were \" taken for the end of the text, the quotes after it would pair up
  // wrongly and the 200 braces would count as nesting.
  ASSERT_TRUE(DecodeRequest(texts).ok());
}

TEST(DecodeHeaderTest, ReadsCmdAndIdOfAMessageOfAnyDepth) {
  struct Case {
    std::string text;
    bool ok;
    std::string cmd{}, id{};
  };
  // In the first case both keys follow a million arrays, so the reader must come back to depth 1
  // correctly. A deep "id" parses to its end and is refused for its type, while a bare array is
  // refused at its first bracket.
  const Case cases[] = {
      {R"({"p":)" + Arrays(1000000) + R"(,"CMD":"ping","ID":"late"})", true, "ping", "late"},
      {R"({"cmd":"sendEvent","id":"e","p":{"event":)" + Objects(100000) + "}}", true, "sendEvent",
       "e"},
      // Keys of the same names deeper down are not the request's.
      {R"({"p":[{"id":"inner"}],"id":"outer"})", true, "", "outer"},
      {R"({"cmd":null,"id":"n"})", true, "", "n"},
      {R"({"cmd":"ping","id":)" + Objects(100000) + "}", false},
      {R"({"cmd":"ping","id":)" + Arrays(100000) + "}", false},
      {R"({"cmd":"ping","id":7})", false},
      {R"({"cmd":true,"id":"b"})", false},
      {Arrays(100000), false},
      {"7", false},
      {R"({"cmd":"ping","id":"x","p":)" + Arrays(100000).substr(0, 100000), false},
      {R"({"cmd":"ping","id":"x"} trailing)", false},
  };
  for (const Case& c : cases) {
    // Failure messages show only the start, as the longest text runs to over two million bytes.
    const std::string shown = c.text.substr(0, 60);
    cust_error::Result<InPacketT> in = DecodeHeader(c.text);
    ASSERT_EQ(in.ok(), c.ok) << shown;
    if (!c.ok) continue;
    EXPECT_EQ(in->Command, c.cmd) << shown;
    EXPECT_EQ(in->Id, c.id) << shown;
    EXPECT_TRUE(in->Param.is_null()) << shown;
  }
}

// A request at the bound goes through every walker of its "p": the value
// conversion, the envelope and event encoders, the client-event copy.
TEST(DecodeRequestTest, ARequestAtTheBoundIsConvertedAndEncoded) {
  // The request object and "p" are two levels, so 62 objects inside "event" bring the whole to 64.
  const std::string text =
      R"({"cmd":"sendEvent","id":"x","p":{"event":)" + Objects(kMaxRequestDepth - 2) + "}}";
  cust_error::Result<InPacketT> in = DecodeRequest(text);
  ASSERT_TRUE(in.ok());
  const cross_def::Value v = ToValue(in->Param);
  ASSERT_TRUE(EncodeEvents({event::EventT{event::CustomEvent, v}}).ok());
  OutPacketT out;
  out.Command = in->Command;
  out.Id = in->Id;
  out.Param = OJson(in->Param);
  cust_error::Result<std::string> reply = EncodeEnvelope(out);
  ASSERT_TRUE(reply.ok());
  cust_error::Result<std::string> events =
      EncodeEvents({event::EventT{event::CustomEvent, EnvelopePayload(out)},
                    event::EventT{event::CustomEvent, v}});
  ASSERT_TRUE(events.ok());
  // The nested text must turn up unbroken in the output, which shows that no level was lost and
  // that the encoder puts no spaces between tokens.
  EXPECT_NE(events->find(Objects(kMaxRequestDepth - 2)), std::string::npos);
}

}  // namespace
}  // namespace server::web
