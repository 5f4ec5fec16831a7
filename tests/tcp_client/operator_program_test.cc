// What a person running the real program meets at its edges: the terminal
// closing under a console run, base sizes larger than any volume, an
// aggregate over a series holding NaN, and the stop while web clients stay
// silent through the close handshake.
#include <gtest/gtest.h>
#include <signal.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/util/big_endian.h"
#include "program/child.h"
#include "tcp_client/client.h"
#include "tcp_client/program_for_test.h"
#include "tcp_client/web_client.h"

namespace tcp_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kLint = 6;
constexpr int64_t kLreal = 10;
const Bytes kGood = {0, 0, 0, 192};

ReplyT MustCall(ClientT& c, uint8_t code, const PayloadT& p, Expect e) {
  auto r = c.Call(code, p.bytes, e);
  EXPECT_TRUE(r.ok()) << int(code) << ": " << r.error().Text();
  return r.ok() ? *r : ReplyT{ReplyT::kError, {}, r.error().Text()};
}

// Command 1 with the name and size only.
PayloadT CreateBase(const std::string& name, const std::string& size) {
  return PayloadT().S(name).S("").S("").S("fs").S(size).B(0).S("").B(0).B(0).S("").S("");
}

void BaseWithSeries(ClientT& c, int64_t base_id, int64_t series, int64_t type) {
  ASSERT_EQ(MustCall(c, 1, CreateBase("b1", "64MB"), Expect::kDone).error, "");
  ASSERT_EQ(MustCall(c, 2, PayloadT().I(base_id).S("b1"), Expect::kDone).error, "");
  ASSERT_EQ(MustCall(c, 8, PayloadT().S("b1").I(series).S("s").I(type).B(0).S("").B(0).S(""),
                     Expect::kDone)
                .error,
            "");
}

Bytes Word(uint64_t v) {
  Bytes b(8);
  util::PutI64(b.data(), static_cast<int64_t>(v));
  return b;
}

// The log of the program's run so far.
std::string Log(ProgramT& p) { return program_test::DayLog(p.Dir() + "/logs"); }

// Closing the terminal of a console run (SIGHUP) used to kill it: no log
// line, the open marker left and the rows of the write block lost (150
// written, 2 back after the restart). It is an orderly stop now.
TEST(OperatorProgram, HangUpStopsInOrderAndKeepsEveryAcknowledgedRow) {
  constexpr int64_t kBase = 1, kSeries = 100, kRows = 150;
  ProgramT p("");
  {
    ClientT c = p.LoggedIn();
    BaseWithSeries(c, kBase, kSeries, kLint);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    PayloadT batch;
    batch.I(kBase);
    for (int64_t t = 1; t <= kRows; ++t) batch.I(kSeries).B(0).I(t).Raw(Word(t * 3)).Raw(kGood);
    ASSERT_EQ(MustCall(c, 32, batch, Expect::kDone).kind, ReplyT::kDone);
    ASSERT_TRUE(std::filesystem::exists(p.BaseLock("b1")));
    p.Signal(SIGHUP);
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
  }
  const std::string log = Log(p);
  const size_t hangup = log.find("signal: hangup");
  ASSERT_NE(hangup, std::string::npos) << log;
  EXPECT_NE(log.find("normal exit", hangup), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(p.BaseLock("b1"))) << "the open marker stayed";

  p.Restart();
  ClientT c = p.LoggedIn();
  ASSERT_EQ(MustCall(c, 2, PayloadT().I(kBase).S("b1"), Expect::kDone).error, "");
  const uint8_t no_thinning[2] = {0, 0};
  ReplyT range = MustCall(
      c, 25, PayloadT().I(kBase).I(kSeries).B(1).I(1000).I(0).I(INT64_MAX).Raw(no_thinning),
      Expect::kData);
  ASSERT_EQ(range.kind, ReplyT::kData) << range.error;
  // Two pointer texts, the "more" flag, the count, then time, slot, quality.
  const Bytes& b = range.payload;
  size_t at = 0;
  for (int i = 0; i < 2; ++i) at += 4 + util::GetU32(b.data() + at);
  ASSERT_GE(b.size(), at + 9);
  ASSERT_EQ(util::GetI64(b.data() + at + 1), kRows);
  at += 9;
  ASSERT_EQ(b.size(), at + kRows * 20);
  for (int64_t t = 1; t <= kRows; ++t, at += 20) {
    EXPECT_EQ(util::GetI64(b.data() + at), t);
    EXPECT_EQ(util::GetI64(b.data() + at + 8), t * 3) << "row " << t;
  }
}

// Every size of the size texts, up to 2^64 - 1, is a size: one larger than
// the volume is refused as such by the base create (1) and update (6), not
// as `UnmarshalText: parsing "15e": value out of range`.
TEST(OperatorProgram, BaseSizesLargerThanTheVolumeAreNoFreeDiskSpace) {
  ProgramT p("");
  ClientT c = p.LoggedIn();
  ASSERT_EQ(MustCall(c, 1, CreateBase("b", "64MB"), Expect::kDone).error, "");
  struct Case {
    const char* size;
    const char* error;
  };
  const Case cases[] = {
      {"8e", "#10003 no free disk space"},
      {"15e", "#10003 no free disk space"},
      {"17179869183g", "#10003 no free disk space"},
      {"18446744073709551615", "#10003 no free disk space"},
      {"16e", "UnmarshalText: parsing \"16e\": value out of range"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    EXPECT_EQ(MustCall(c, 1, CreateBase("huge", k.size), Expect::kDone).error, k.error);
    EXPECT_EQ(MustCall(c, 6, PayloadT().S("b").S("").S("").S("").S(k.size), Expect::kDone).error,
              k.error);
  }
  // Neither the refused base nor the refused size was kept.
  EXPECT_EQ(MustCall(c, 3, PayloadT().S("huge"), Expect::kData).kind, ReplyT::kError);
  EXPECT_EQ(MustCall(c, 1, CreateBase("huge", "64MB"), Expect::kDone).error, "");
}

// A failed sensor leaves NaN (and an overflow infinities) in an LREAL
// series: command 31 answers its figures with null where they are not
// finite, as the web "getMath" does, instead of failing the whole reply
// with "json: unsupported value: NaN".
TEST(OperatorProgram, AggregatesOverNaNAreAnsweredWithNullOverTcp) {
  constexpr int64_t kBase = 1, kSeries = 100;
  ProgramT p("");
  ClientT c = p.LoggedIn();
  BaseWithSeries(c, kBase, kSeries, kLreal);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const double values[] = {1.5, 2.5, std::numeric_limits<double>::quiet_NaN(), 4.0, 5.0};
  PayloadT batch;
  batch.I(kBase);
  for (size_t i = 0; i < std::size(values); ++i) {
    const int64_t t = 1000 * (static_cast<int64_t>(i) + 1);
    batch.I(kSeries).B(0).I(t).Raw(Word(std::bit_cast<uint64_t>(values[i]))).Raw(kGood);
  }
  ASSERT_EQ(MustCall(c, 32, batch, Expect::kDone).kind, ReplyT::kDone);

  auto figures = [&](int64_t mask) {
    ReplyT r =
        MustCall(c, 31, PayloadT().I(kBase).I(kSeries).I(0).I(10'000).I(mask), Expect::kData);
    EXPECT_EQ(r.kind, ReplyT::kData) << "mask " << mask << ": " << r.error;
    auto text = ClientT::PayloadText(r);
    return text.ok() ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  };
  const nlohmann::json integral = figures(4);
  ASSERT_TRUE(integral.is_object()) << integral.dump();
  EXPECT_TRUE(integral["integral"].is_null()) << integral.dump();
  const nlohmann::json histogram = figures(16);
  ASSERT_TRUE(histogram.is_object()) << histogram.dump();
  int nulls = 0;
  for (const nlohmann::json& item : histogram.value("histogram", nlohmann::json::array())) {
    nulls += item["V"].is_null();
  }
  EXPECT_EQ(nulls, 1) << histogram.dump();
  // Every figure at once: one reply, every other figure still a number.
  const nlohmann::json all = figures(31);
  ASSERT_TRUE(all.is_object()) << all.dump();
  EXPECT_TRUE(all["integral"].is_null()) << all.dump();
  EXPECT_TRUE(all["work_time"].is_number()) << all.dump();
}

// The stop closes every WebSocket; a client that never answers the close
// handshake held the stop for 10 s (with 1 client and with 50). It is cut
// off after 1 s now, so the stop ends within 3 s.
TEST(OperatorProgram, StopWithSilentWebClientsEndsWithinThreeSeconds) {
  for (const int clients : {1, 50}) {
    SCOPED_TRACE(std::to_string(clients) + " silent clients");
    const int web_port = FreePort();
    ProgramT p("\"web_client_api\": {\"enable\": true, \"address\": \"127.0.0.1\", \"port\": " +
               std::to_string(web_port) + "}");
    (void)p.LoggedIn();  // the TCP listener is open, the web one opens right after it
    for (const auto until = Clock::now() + kPatience;
         !HttpGet(web_port, "/info").ok() && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::unique_ptr<WebSocketT>> silent;
    for (int i = 0; i < clients; ++i) {
      auto key = WebLogin(web_port, "admin", kPassword);
      ASSERT_TRUE(key.ok()) << key.error().Text();
      auto ws = OpenWebSocket(web_port, *key);
      ASSERT_TRUE(ws.ok()) << ws.error().Text();
      silent.push_back(std::move(*ws));
    }
    const auto start = Clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(Log(p).find("normal exit"), std::string::npos);
  }
}

}  // namespace
}  // namespace tcp_client
