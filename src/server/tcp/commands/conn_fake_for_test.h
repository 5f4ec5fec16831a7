// An in-memory connection for handler tests: the request bytes after the
// command byte go in, the reply bytes come out. Bindings go straight to the
// catalogue `core::Bases` (one catalogue connection per bound id).
#pragma once

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brisklet/brisklet.h"
#include "core/bases/bases.h"
#include "core/engine/sorvik.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/util/big_endian.h"
#include "server/tcp/commands/cached_writes.h"
#include "server/tcp/commands/conn.h"

namespace server::tcp::testing {

// Builds request payloads with the wire primitives.
class Req {
 public:
  // Appends eight big-endian bytes. Every builder method here returns the same object, so a chain
  // begun on a temporary has to be copied or used up within its own statement.
  Req& I(int64_t v) { uint8_t b[8]; util::PutI64(b, v); bytes.insert(bytes.end(), b, b + 8); return *this; }
  Req& I32(int32_t v) { uint8_t b[4]; util::PutI32(b, v); bytes.insert(bytes.end(), b, b + 4); return *this; }
  Req& F(double v) { uint64_t u; std::memcpy(&u, &v, 8); uint8_t b[8]; util::PutU64(b, u); bytes.insert(bytes.end(), b, b + 8); return *this; }
  Req& B(uint8_t v) { bytes.push_back(v); return *this; }
  // Four length bytes come first and no terminator follows: "bc" becomes 00 00 00 02 62 63, and an
  // empty string is four zero bytes.
  Req& S(std::string_view s) { I32(static_cast<int32_t>(s.size())); bytes.insert(bytes.end(), s.begin(), s.end()); return *this; }
  // Adds no length, unlike S. The span must not view this object's own bytes, since the insert may
  // reallocate them.
  Req& Raw(std::span<const uint8_t> r) { bytes.insert(bytes.end(), r.begin(), r.end()); return *this; }
  // The payload framed as a request body: I32 length then the bytes.
  std::vector<uint8_t> Framed() const { Req r; r.I32(static_cast<int32_t>(bytes.size())); r.Raw(bytes); return r.bytes; }
  std::vector<uint8_t> bytes;
};

// Feed appends to in_, the handler consumes it through pos_, and replies gather in out_ until
// TakeOut empties it.
class FakeConn : public ConnT {
 public:
  FakeConn() : ctx_(concurrency::Context::WithCancel(concurrency::Context::Background())) {
    user_.Login = "tester";
    user_.Permission = AllRights();
  }
  // The queue was built on this connection, so it goes first, while the bindings still exist. Each
  // binding then gives back its catalogue connection, unless the catalogue is already gone.
  ~FakeConn() override {
    queue_.reset();
    for (auto& [id, p] : dbs_) {
      (void)id;
      if (core::Bases != nullptr) (void)core::Bases->Disconnect(names_[id], -1);
    }
  }

  // The process's catalogue and configuration, as the fixtures set them.
  core::BasesT& Bases() const override { return *core::Bases; }
  config::CfgT* Config() const override { return config::Cfg(); }

  // ---- test side ----
  void Feed(const std::vector<uint8_t>& b) { in_.insert(in_.end(), b.begin(), b.end()); }
  std::vector<uint8_t> TakeOut() { return std::exchange(out_, {}); }
  // Cannot underflow: pos_ moves only over bytes that were checked or clamped to be present.
  size_t Unread() const { return in_.size() - pos_; }
  UserT& MutableUser() { return user_; }
  void SetTearingDown(bool v) { tearing_ = v; }
  void StartQueue() { queue_ = std::make_unique<CacheQueueT>(*this); queue_->Start(); }
  void DrainQueue() { if (queue_) queue_->CloseAndDrain(); }
  // 1 << 28 is 268435456 bytes; GetBuff refuses a longer body before consuming any of it.
  int32_t max_payload = 1 << 28;
  int64_t max_reply = kMaxReplyPayload;
  std::atomic<bool> stop{false};  // the server's stop

  // ---- ConnT ----
  cust_error::Result<int32_t> GetLenPacket() override {
    if (Unread() < 4) return cust_error::Error::Plain("error read len packet EOF");
    // The top bit of the first byte is the sign of the big-endian length, so FF FF FF FF (-1) is
    // refused here, with its four bytes consumed.
    if (in_[pos_] & 0x80) { pos_ += 4; return cust_error::Error::Plain("invalid packet len"); }
    int32_t n = util::GetI32(in_.data() + pos_);
    pos_ += 4;
    return n;
  }
  cust_error::Error GetBuff(std::vector<uint8_t>& out, int32_t len) override {
    if (len < 0 || len > max_payload) return cust_error::Error::Plain("payload too large");
    // A short body is still consumed: with 6 bytes left and len 10, out gets those 6 and the
    // caller gets EOF.
    size_t n = std::min<size_t>(len, Unread());
    out.assign(in_.begin() + pos_, in_.begin() + pos_ + n);
    pos_ += n;
    if (n < static_cast<size_t>(len)) return cust_error::Error::Plain("EOF");
    return {};
  }
  cust_error::Result<std::vector<uint8_t>> GetPacket() override {
    auto n = GetLenPacket();
    if (!n.ok()) return n.error();
    std::vector<uint8_t> p;
    if (auto e = GetBuff(p, *n)) return e;
    return p;
  }
  cust_error::Error SendDone() override { out_.push_back(0); return {}; }
  cust_error::Error SendData(brisklet::BriskletT& reply) override {
    auto p = reply.GetPack();
    if (!p) return cust_error::Error::Plain("reply too large");
    return SendRaw(*p);
  }
  cust_error::Error SendRaw(std::span<const uint8_t> b) override {
    // Keeps the bytes of one reply together when several threads send through here.
    std::lock_guard l(out_mu_);
    out_.insert(out_.end(), b.begin(), b.end());
    return {};
  }
  using ConnT::SendError;
  cust_error::Error SendError(std::string_view text) override {
    // Status 1, then the text with its four-byte length: "abc" needs 7 bytes. An empty text sends
    // no string at all.
    brisklet::BriskletT w = brisklet::NewFlow(1, text.empty() ? 0 : 4 + text.size());
    if (!text.empty()) w.AddString(text);
    return SendData(w);
  }
  const UserT& User() const override { return user_; }
  std::string_view RemoteAddr() const override { return "127.0.0.1:40000"; }
  std::string_view Ip() const override { return "127.0.0.1"; }
  const concurrency::Context& Ctx() const override { return ctx_; }
  bool TearingDown() const override { return tearing_; }
  const std::atomic<bool>* ServerStop() const override { return &stop; }
  int64_t MaxReply() const override { return max_reply; }

  cust_error::Error BindBase(int64_t id, std::string_view name) override {
    if (dbs_.count(id)) return cust_error::Error(cust_error::BaseIdBusy);
    if (auto e = core::Bases->Connect(name, -1, RemoteAddr())) return e;
    auto b = core::Bases->Get(name);
    // Connect has already succeeded, so it is undone here; otherwise a connection would stay with
    // no binding to release it.
    if (!b.ok()) { (void)core::Bases->Disconnect(name, -1); return b.error(); }
    std::lock_guard l(mu_);
    dbs_[id] = DbPair{(*b)->Db(), id, std::make_shared<std::atomic<int64_t>>(0)};
    names_[id] = std::string(name);
    return {};
  }
  // Waits until the binding's use count is zero before taking mu_, so holders of the connection
  // lock can go on meanwhile. If Disconnect fails, the id stays bound in both maps.
  cust_error::Error UnbindBase(int64_t id) override {
    auto it = dbs_.find(id);
    if (it == dbs_.end()) return cust_error::Error(cust_error::BaseIncorrectId);
    while (it->second.use->load() != 0) std::this_thread::yield();
    std::lock_guard l(mu_);
    if (auto e = core::Bases->Disconnect(names_[id], -1)) return e;
    dbs_.erase(it);
    names_.erase(id);
    return {};
  }
  // An unknown id and a bound base that has closed give different errors. The shared pointer keeps
  // the engine alive while the caller works.
  cust_error::Result<std::shared_ptr<core::Sorvik>> ResolveBase(int64_t id) override {
    auto it = dbs_.find(id);
    if (it == dbs_.end()) return cust_error::Error(cust_error::BaseIdNotFound);
    if (!it->second.Db || it->second.Db->IsClose()) return cust_error::Error(cust_error::BaseNotOpened);
    return it->second.Db;
  }
  std::mutex& ConnLock() override { return mu_; }
  // The pointer leads into the map, so it holds only until this id is unbound.
  const DbPair* FindBinding(int64_t id) const override {
    auto it = dbs_.find(id);
    return it == dbs_.end() ? nullptr : &it->second;
  }
  std::shared_ptr<StackT> ErrorStack() override { return ring_; }
  CacheQueueT* CacheQueue() override { return queue_.get(); }

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
  std::mutex out_mu_;
  UserT user_;
  concurrency::Context ctx_;
  bool tearing_ = false;
  std::mutex mu_;
  std::map<int64_t, DbPair> dbs_;
  // Has the same keys as dbs_; Disconnect goes by name, not by id.
  std::map<int64_t, std::string> names_;
  std::shared_ptr<StackT> ring_ = std::make_shared<StackT>();
  std::unique_ptr<CacheQueueT> queue_;
};

}  // namespace server::tcp::testing
