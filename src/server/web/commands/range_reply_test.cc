// Range pages are written as text record by record; a client must get the
// bytes a tree of the same records gives, for every kind of value, and the
// envelope around such a text must be the envelope of the tree.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text/json_writer.h"
#include "server/web/commands/envelope.h"
#include "server/web/commands/web_json.h"

namespace server::web {
namespace {

using cross_def::Value;

// The page as a tree of records, written by the general writer.
std::string TreeText(const core::RecWitchCP& r, bool millis) {
  OJson recs = OJson::array();
  for (const core::RecT& rec : r.Recs) recs.push_back(RecJson(rec, millis));
  // An absent pointer is written as null and its member stays, so a page without pointers still
  // has StartCP and EndCP in its text.
  const auto pointer = [](const std::optional<core::RecordPointerT>& p) {
    return p ? OJson(p->String()) : OJson(nullptr);
  };
  OJson o = OJson::object();
  // The texts are compared byte for byte, so the names and order of these members have to agree
  // with what RangeJsonText writes.
  o["Recs"] = std::move(recs);
  o["StartCP"] = pointer(r.StartCP);
  o["EndCP"] = pointer(r.EndCP);
  o["HasContinuation"] = r.HasContinuation;
  cust_error::Result<std::string> text = util::WriteJson(o);
  // gtest's ASSERT macros cannot be used in a function that returns a value. EXPECT records the
  // failure, and the empty text returned below then fails the caller's comparison.
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : "";
}

// The values sit at the edges of their kinds: integer limits, floats that need many digits or an
// exponent, numbers JSON has no form for (NaN and the infinities), broken UTF-8, and null as well
// as empty maps and lists. The list contains the map, so a NaN two levels down is covered too.
std::vector<Value> EveryValue() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto map = std::make_shared<cross_def::Map>();
  map->emplace("b", Value(std::string("<x>")));
  map->emplace("a", Value(int64_t{1}));
  map->emplace("n", Value(nan));
  auto list = std::make_shared<cross_def::List>();
  list->push_back(Value(std::string("t\"")));
  list->push_back(Value());
  list->push_back(Value(cross_def::MapPtr(map)));
  return {
      Value(),
      Value(true),
      Value(false),
      Value(int8_t{-128}),
      Value(int16_t{-32768}),
      Value(std::numeric_limits<int32_t>::min()),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<int64_t>::max()),
      Value(uint8_t{255}),
      Value(uint16_t{65535}),
      Value(std::numeric_limits<uint32_t>::max()),
      Value(std::numeric_limits<uint64_t>::max()),
      Value(0.1f),
      Value(-3.5f),
      Value(1e-7f),
      Value(FLT_MAX),
      Value(std::numeric_limits<float>::quiet_NaN()),
      Value(-std::numeric_limits<float>::infinity()),
      Value(0.0),
      Value(-0.0),
      Value(0.1),
      Value(0.1 + 0.2),
      Value(100.0),
      Value(1e21),
      Value(123456789012345678901.0),
      Value(1e-7),
      Value(0.000001),
      Value(5e-324),
      Value(DBL_MAX),
      Value(-DBL_MAX),
      Value(-2.2250738585072014e-308),
      Value(nan),
      Value(inf),
      Value(-inf),
      Value(cross_def::Array8{0, 0, 0, 0, 0, 0, 1, 255}),
      Value(cross_def::Bytes{}),
      Value(cross_def::Bytes{'a'}),
      Value(cross_def::Bytes{'a', 'b'}),
      Value(cross_def::Bytes{0xff, 0x00, 0x7f, 0x3e}),
      Value(std::string()),
      Value(std::string("plain")),
      Value(std::string("q\" b\\ n\n r\r t\t \x01\x1f\x7f")),
      Value(std::string("<tag a=\"1\">&amp;</tag>")),
      Value(std::string("\xff\xfe broken \xc3")),
      Value(std::string("\xed\xa0\x80 surrogate, \xf4\x90\x80\x80 beyond")),
      Value(std::string("\xe2\x80\xa8 separators \xe2\x80\xa9")),
      Value(std::string("\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e")),
      Value(cross_def::MapPtr()),
      Value(cross_def::MapPtr(std::make_shared<cross_def::Map>())),
      Value(cross_def::MapPtr(map)),
      Value(cross_def::ListPtr()),
      Value(cross_def::ListPtr(std::make_shared<cross_def::List>())),
      Value(cross_def::ListPtr(list)),
  };
}

core::RecordPointerT Pointer(int64_t id, int64_t time) {
  core::RecordPointerT p;
  p.Id = id;
  p.Offset = 4050;
  p.RowIndex = 7;
  p.Time = time;
  return p;
}

TEST(RangeReply, StreamedPageIsTheTreesText) {
  // 1500000 ns is 1.5 ms, and -1 and -1500001 lie between whole milliseconds below zero. Rounding
  // toward zero gives 0 and -1 there, rounding down gives -1 and -2, so two writers that divide
  // differently do not agree.
  const int64_t times[] = {0,
                           -1,
                           1500000,
                           -1500001,
                           1700000000123456789,
                           std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max()};
  const std::array<uint8_t, 4> qualities[] = {{0, 0, 0, 0}, {0, 0, 0, 192}, {255, 255, 255, 255}};
  core::RecWitchCP full;
  size_t i = 0;
  for (const Value& v : EveryValue()) {
    // Times repeat after 7 and qualities after 3, so the 53 values meet each of the 21 pairs.
    // Value 8, the uint8_t 255, gets time -1 and quality {255, 255, 255, 255}, since 8 % 7 is 1
    // and 8 % 3 is 2.
    full.Recs.push_back({times[i % std::size(times)], v, qualities[i % std::size(qualities)]});
    ++i;
  }
  full.StartCP = Pointer(1001, 5);
  full.EndCP = Pointer(1001, -5);
  full.HasContinuation = true;

  // Records over many of the writer's chunks, long texts among them.
  core::RecWitchCP many;
  many.Recs = full.Recs;
  many.StartCP = full.StartCP;
  many.EndCP = full.EndCP;
  many.HasContinuation = full.HasContinuation;
  for (int k = 0; k < 40; ++k) {
    // The range comes from full, since a vector may not insert a range of its own elements. Each
    // round adds 53 records and one text, which makes 53 + 40 * 54 = 2213 records; the texts grow
    // from 0 to 19500 characters.
    many.Recs.insert(many.Recs.end(), full.Recs.begin(), full.Recs.end());
    many.Recs.push_back({k, Value(std::string(static_cast<size_t>(k) * 500, '<')), {}});
  }

  core::RecWitchCP empty;
  core::RecWitchCP one_pointer;
  one_pointer.Recs.push_back({1, Value(1.5), {0, 0, 0, 192}});
  one_pointer.EndCP = Pointer(2000, 1);

  struct Case {
    const char* what;
    const core::RecWitchCP* page;
  };
  const Case cases[] = {
      {"every value, both pointers", &full},
      {"many records", &many},
      {"no records, no pointers", &empty},
      {"an end pointer alone", &one_pointer},
  };
  for (const Case& c : cases) {
    for (bool millis : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (millis ? ", milliseconds" : ", nanoseconds"));
      EXPECT_EQ(RangeJsonText(*c.page, millis), TreeText(*c.page, millis));
    }
  }
}

// The bound decides which pages are refused as too large and reserves the
// page's buffer: it must hold for the widest records of every kind reads give.
TEST(RangeReply, BoundHoldsForTheWidestRecords) {
  core::RecWitchCP page;
  const int64_t widest_time = std::numeric_limits<int64_t>::min();
  const std::array<uint8_t, 4> widest_q = {255, 255, 255, 255};
  const Value widest[] = {
      Value(-2.2250738585072014e-308),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<uint64_t>::max()),
      Value(cross_def::Array8{255, 255, 255, 255, 255, 255, 255, 255}),
      Value(std::string(50, '\x01')),
      Value(std::string(50, '\xff')),
      Value(cross_def::Bytes(50, 0xff)),
      Value(cross_def::Bytes(1, 0xff)),
  };
  for (int k = 0; k < 100; ++k) {
    // The rounds add up to 800 decoded records and 100 raw rows, so a bound that is short by one
    // byte per record misses by hundreds and is hard to hide behind slack in the page's fixed
    // parts.
    for (const Value& v : widest) page.Recs.push_back({widest_time, v, widest_q});
    // Rows written undecoded, as their slots.
    page.Rows.push_back({widest_time, {255, 255, 255, 255, 255, 255, 255, 255}, widest_q});
  }
  page.StartCP = Pointer(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min());
  page.EndCP = page.StartCP;
  // The word false is one character longer than true, so this is the wider choice.
  page.HasContinuation = false;
  for (bool millis : {true, false}) {
    SCOPED_TRACE(millis ? "milliseconds" : "nanoseconds");
    EXPECT_LE(RangeJsonText(page, millis).size(), RangeJsonBound(page));
  }
}

TEST(RangeReply, EnvelopeAroundTheTextIsTheTreesEnvelope) {
  core::RecWitchCP page;
  page.Recs.push_back({1500000, Value(0.1 + 0.2), {0, 0, 0, 192}});
  page.Recs.push_back({3000000, Value(std::string("a\"<b>")), {0, 0, 0, 0}});
  page.EndCP = Pointer(1001, 3000000);
  page.HasContinuation = true;
  const std::string data = RangeJsonText(page, true);
  // The value 0.1 + 0.2 needs 17 digits (0.30000000000000004), so a digit lost in parsing the page
  // or in writing it again would show in the comparisons below.
  const OJson tree = OJson::parse(data);

  struct Case {
    const char* what;
    OJson param;  // without "Data"
    int64_t code;
    std::string desc;
  };
  const Case cases[] = {
      {"empty p", OJson::object(), 0, ""},
      {"null p", nullptr, 0, ""},
      {"p with members before Data", OJson{{"n", 1}, {"t", "<&>"}}, 0, ""},
      {"an error beside the data", OJson::object(), 11001, "bad \"packet\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected envelope carries the page inside Param and leaves DataText empty. A null p is
    // expected to come out as an object that holds just Data.
    OutPacketT want{"getRange", "id \"1\" <", c.param.is_null() ? OJson::object() : c.param,
                    c.code,     c.desc,       "",
                    0};
    want.Param["Data"] = tree;
    const cust_error::Result<std::string> expected = EncodeEnvelope(want);
    ASSERT_TRUE(expected.ok()) << expected.error().Text();

    OutPacketT out{"getRange", "id \"1\" <", c.param, c.code, c.desc, data, 0};
    const cust_error::Result<std::string> kept = EncodeEnvelope(out);
    ASSERT_TRUE(kept.ok()) << kept.error().Text();
    EXPECT_EQ(*kept, *expected);
    EXPECT_EQ(out.DataText, data) << "the const form leaves the packet as it was";

    // The page reserved with the envelope's room is not copied.
    out.DataText = RangeJsonText(page, true, EnvelopeRoom(out));
    // The address is taken before the move. Finding it again in the result shows that the envelope
    // was written into the page's own buffer.
    const char* buffer = out.DataText.data();
    const cust_error::Result<std::string> moved = EncodeEnvelope(std::move(out));
    ASSERT_TRUE(moved.ok()) << moved.error().Text();
    EXPECT_EQ(*moved, *expected);
    EXPECT_EQ(moved->data(), buffer);

    // A page begun with the envelope's head is neither copied nor moved.
    OutPacketT begun{"getRange", "id \"1\" <", c.param, c.code, c.desc, "", 0};
    // DataText receives the envelope's head first and the page after it, so the order of these two
    // calls matters. The page alone is then read through Data(), not DataText.
    BeginDataText(begun, RangeJsonBound(page));
    AppendRangeJson(begun.DataText, page, true);
    EXPECT_EQ(begun.Data(), data);
    const cust_error::Result<std::string> copied = EncodeEnvelope(begun);
    ASSERT_TRUE(copied.ok()) << copied.error().Text();
    EXPECT_EQ(*copied, *expected);
    const char* begun_buffer = begun.DataText.data();
    const cust_error::Result<std::string> in_place = EncodeEnvelope(std::move(begun));
    ASSERT_TRUE(in_place.ok()) << in_place.error().Text();
    EXPECT_EQ(*in_place, *expected);
    EXPECT_EQ(in_place->data(), begun_buffer);
  }

  // The packet changes after its page was begun: the envelope is the new one's.
  OutPacketT changed{"getRange", "1", OJson::object(), 0, "", "", 0};
  BeginDataText(changed, RangeJsonBound(page));
  AppendRangeJson(changed.DataText, page, true);
  // The head was begun for id "1" and an empty p, so it no longer fits the packet, and the encoder
  // cannot use it as it stands.
  changed.Id = "2";
  changed.Param["n"] = 1;
  OutPacketT want{"getRange", "2", OJson{{"n", 1}, {"Data", tree}}, 0, "", "", 0};
  EXPECT_EQ(EncodeEnvelope(std::move(changed)).value(), EncodeEnvelope(want).value());

  OutPacketT odd{"getRange", "1", OJson::array(), 0, "", data, 0};
  EXPECT_FALSE(EncodeEnvelope(odd).ok()) << "Data cannot go into a p that is no object";
  // Nothing is reported by BeginDataText here, so the refusal of an array as p has to come from
  // EncodeEnvelope.
  BeginDataText(odd, data.size());
  odd.DataText += data;
  EXPECT_FALSE(EncodeEnvelope(odd).ok()) << "nor when the page was begun";
}

}  // namespace
}  // namespace server::web
