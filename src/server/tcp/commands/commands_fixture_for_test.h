// Runs command handlers against a real catalogue: a scratch data root whose
// catalogue is the process's core::Bases, a configuration whose folder of new
// bases is that root's "data/", the commands' bus on a manual clock, and every
// base's storage wrapped in a fault injector. Replies are checked to be exactly
// one framed reply.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brisklet/brisklet.h"
#include "core/base_fs/fault_injection_fs.h"
#include "core/base_fs/wrapped_fs.h"
#include "core/bases/bases_fixture_for_test.h"
#include "foundation/config/config.h"
#include "foundation/event/event.h"
#include "foundation/util/big_endian.h"
#include "server/tcp/commands/conn_fake_for_test.h"
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/tcp_encode.h"

namespace server::tcp::testing {

// One reply as the client reads it.
struct Reply {
  enum KindT { kNone, kDone, kData, kError } kind = kNone;
  std::string text;              // of an error
  std::vector<uint8_t> payload;  // of a data reply

  // "done", "data", or "error: <text>", for tables of expectations.
  std::string Kind() const {
    switch (kind) {
      case kDone:
        return "done";
      case kData:
        return "data";
      case kError:
        return "error: " + text;
      default:
        return "none";
    }
  }
};

// The written bytes as exactly one reply; anything more or less fails the test.
inline Reply ParseOne(const std::vector<uint8_t>& out) {
  Reply r;
  if (out.empty()) {
    ADD_FAILURE() << "no reply";
    return r;
  }
  if (out[0] == 1 && out.size() == 1) {
    r.kind = Reply::kError;
    return r;
  }
  if (out[0] == 0 && out.size() == 1) {
    r.kind = Reply::kDone;
    return r;
  }
  if (out.size() < 5 || out[0] > 1) {
    ADD_FAILURE() << "malformed reply of " << out.size() << " bytes";
    return r;
  }
  const uint32_t len = util::GetU32(out.data() + 1);
  if (out.size() != 5 + static_cast<size_t>(len)) {
    ADD_FAILURE() << "reply length " << len << " with " << out.size() - 5 << " bytes after it";
    return r;
  }
  if (out[0] == 0) {
    r.kind = Reply::kData;
    r.payload.assign(out.begin() + 5, out.end());
    return r;
  }
  const uint32_t text = len >= 4 ? util::GetU32(out.data() + 5) : 0;
  if (len < 4 || text + 4 != len) {
    ADD_FAILURE() << "error reply lengths " << len << " and " << text;
    return r;
  }
  r.kind = Reply::kError;
  r.text.assign(out.begin() + 9, out.end());
  return r;
}

// A request and the reply it must get, for tables of refusals.
struct ReplyCase {
  const char* what;
  Req req;
  std::string want;
};

// An event a command published.
struct Published {
  int64_t kind = 0;
  cross_def::OutPacketT packet;
};

inline std::string TextOf(const cross_def::Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "<none>";
  const std::string* s = it->second.If<std::string>();
  return s != nullptr ? *s : "<not text>";
}
inline const cross_def::Map& MapOf(const cross_def::Map& m, const std::string& key) {
  static const cross_def::Map empty;
  auto it = m.find(key);
  if (it == m.end() || it->second.AsMap() == nullptr) return empty;
  return *it->second.AsMap();
}

// When armed, fails the first new block (a grow, or a write at or past the
// end of the data space) that follows a write inside the data space. A new series'
// record is a blob block appended and then linked in place, so the append
// after that link is the series' first block.
struct AppendTrap {
  std::mutex mu;
  bool armed = false;
  bool rewrote = false;  // a write inside the data space since arming
  int tripped = 0;

  void Arm() {
    std::lock_guard l(mu);
    armed = true;
    rewrote = false;
    tripped = 0;
  }
  bool Fails(int64_t pos, int64_t end) {
    std::lock_guard l(mu);
    if (!armed) return false;
    if (pos < end) {
      rewrote = true;
      return false;
    }
    if (!rewrote) return false;
    armed = false;
    ++tripped;
    return true;
  }
};

class AppendTrapFS final : public core::WrappedFS {
 public:
  AppendTrapFS(std::unique_ptr<core::FS> base, AppendTrap* trap)
      : WrappedFS(std::move(base)), trap_(trap) {}
  // A new block grows the data space before it is written into.
  cust_error::Error Grow(int64_t size) override {
    auto end = base_->Stat();
    if (end.ok() && size > *end && trap_->Fails(*end, *end)) return core::ErrInjectedIo;
    return base_->Grow(size);
  }
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos, size_t* n) override {
    auto end = base_->Stat();
    if (end.ok() && trap_->Fails(pos, *end)) {
      if (n != nullptr) *n = 0;
      return cust_error::Error(core::ErrInjectedIo);
    }
    return base_->WriteAt(buf, pos, n);
  }

 private:
  AppendTrap* trap_;
};

class CommandsFixture : public core::testing::BasesFixture {
 protected:
  CommandsFixture() {
    const std::string file = Tmp() + "/config.db.json";
    std::ofstream(file) << "{\"db_path\": \"" << Data() << "/\"}";
    auto cfg = config::NewOptions(file);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();

    core::BasesOptions o = Options();
    // The debounced index save waits on this clock: no save of its own
    // comes between the steps a test counts.
    o.sorvik.index.clock = &index_clock_;
    o.sorvik.open_fs =
        [this](const core::BaseInterface& bi) -> cust_error::Result<std::unique_ptr<core::FS>> {
      // The data space is watched; its block journal opens beside it.
      if (!bi.Ext.empty()) return bi.OpenFile();
      ++opens_;
      auto fs = bi.OpenFile();
      if (!fs.ok()) return fs.error();
      auto trap = std::make_unique<AppendTrapFS>(std::move(*fs), &trap_);
      auto wrapped = std::make_unique<core::FaultInjectionFS>(std::move(trap));
      faults_ = wrapped.get();
      return std::unique_ptr<core::FS>(std::move(wrapped));
    };
    bases_ = std::make_unique<core::BasesT>(store_.get(), cfg_.get(), std::move(o));
    core::Bases = bases_.get();
    SetBusForTest(&bus_);
    conn_ = std::make_unique<FakeConn>();
  }
  ~CommandsFixture() override {
    conn_.reset();
    (void)bases_->Dispose();
    SetBusForTest(nullptr);
    core::Bases = nullptr;
  }

  // Feeds the framed request, runs the handler and takes its one reply; the
  // handler must have read its payload whole.
  Reply Run(HandlerFn h, const Req& req) {
    conn_->Feed(req.Framed());
    (void)h(*conn_);
    EXPECT_EQ(conn_->Unread(), 0u) << "payload not read whole";
    return ParseOne(conn_->TakeOut());
  }

  // A data reply holding exactly one record, which `read` takes apart.
  template <class T>
  T OneRecord(const Reply& r, bool (*read)(brisklet::BriskletT&, T&)) {
    T out;
    EXPECT_EQ(r.Kind(), "data");
    brisklet::BriskletT rd = brisklet::NewReader(r.payload);
    EXPECT_TRUE(read(rd, out));
    EXPECT_EQ(rd.Remaining(), 0u);
    return out;
  }

  // Runs each case through h; the reply must start with the case's text, as
  // error texts from parsers carry more than the check needs. With `held`,
  // that base must have no connection left after each case.
  void ExpectReplies(HandlerFn h, std::span<const ReplyCase> cases, const char* held = nullptr) {
    for (const ReplyCase& c : cases) {
      SCOPED_TRACE(c.what);
      Reply r = Run(h, c.req);
      EXPECT_EQ(r.Kind().substr(0, c.want.size()), c.want) << r.Kind();
      if (held != nullptr) {
        EXPECT_EQ(MustGet(held)->GetConnectionsCount(), 0) << "connection released";
      }
    }
  }

  // Each handler, fed an empty request and then another, refuses the first
  // with one error reply and leaves the second unread, which `next` then
  // answers with data.
  void ExpectOneRefusalEach(std::span<const HandlerFn> handlers, HandlerFn next) {
    const std::vector<uint8_t> request = Req().S("b").Framed();
    for (size_t i = 0; i < handlers.size(); ++i) {
      SCOPED_TRACE(i);
      conn_->Feed(Req().Framed());
      conn_->Feed(request);
      (void)handlers[i](*conn_);
      EXPECT_EQ(conn_->Unread(), request.size());
      EXPECT_EQ(ParseOne(conn_->TakeOut()).kind, Reply::kError);
      (void)next(*conn_);
      EXPECT_EQ(ParseOne(conn_->TakeOut()).Kind(), "data");
      EXPECT_EQ(conn_->Unread(), 0u);
    }
  }

  // What the commands published since the last call, base-status events left out.
  std::vector<Published> Events() {
    bus_.Publish(event::CustomEvent, cross_def::Value(), -1);  // so that a batch is open
    Flush();
    std::vector<Published> out;
    for (event::EventT& e : inbox_.Take()) {
      const auto* p = std::get_if<cross_def::OutPacketT>(&e.Event);
      if (p != nullptr) out.push_back({e.Type, *p});
    }
    return out;
  }

  // A closed base of the "fs" kind in the data folder.
  void MakeBase(const std::string& name) {
    ASSERT_FALSE(bases_->Add(Settings(name, Data(), "fs")));
  }
  bool IsOpen(const std::string& name) {
    auto b = bases_->Get(name);
    return b.ok() && (*b)->Db() != nullptr && !(*b)->Db()->IsClose();
  }
  // Open and held by someone: not merely left open after a command.
  bool IsHeld(const std::string& name) {
    auto b = bases_->Get(name);
    return IsOpen(name) && b.ok() && !(*b)->Lingering();
  }

  concurrency::ManualClock index_clock_;
  std::unique_ptr<FakeConn> conn_;
  std::atomic<int> opens_{0};                             // storages opened
  std::atomic<core::FaultInjectionFS*> faults_{nullptr};  // storage of the last opening
  AppendTrap trap_;                                       // under every storage
};

}  // namespace server::tcp::testing
