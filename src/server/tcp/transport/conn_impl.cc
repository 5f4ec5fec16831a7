/*
 * Carries one client connection from its socket to teardown: requests come in through the frame
 * reader, replies go out under one write lock, and client base ids map to shared entries of the
 * registry. db_name_ counts the ids per base, so the connection holds a single registry reference
 * however many ids name that base. Bindings can leave with TakeBindings and arrive with
 * AdoptBindings, their references travelling with them. A failed read sets ended_, which the
 * dispatcher turns into the end of the loop.
 */
#include "server/tcp/transport/conn_impl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "server/registry/address.h"
#include "server/tcp/commands/cached_writes.h"

namespace server::tcp {

using cust_error::Error;

ConnImplT::ConnImplT(int fd, std::string remote, ConnEnvT env)
    : fd_(fd),
      remote_(std::move(remote)),
      ip_(HostOf(remote_)),
      env_(env),
      reader_(fd),
      ctx_(concurrency::Context::WithCancel(concurrency::Context::Background())),
      ring_(std::make_shared<StackT>()) {}

ConnImplT::~ConnImplT() {
  // The queue goes first: it was built with a reference to this connection, so its batches must be
  // written while the context is live and the members exist.
  DrainQueue();
  ctx_.Cancel();
  Close();
}

void ConnImplT::Shutdown() {
  std::lock_guard lock(fd_mu_);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

bool ConnImplT::Revoke(std::string_view login) {
  {
    std::lock_guard lock(user_mu_);
    if (user_ == nullptr || user_->Login != login) return false;
  }
  // Set before the shutdown, so the thread whose read ends because of it already finds the mark.
  revoked_ = true;
  std::lock_guard lock(fd_mu_);
  // The read side only: the next read ends the command loop.
  if (!closed_) ::shutdown(fd_, SHUT_RD);
  return true;
}

void ConnImplT::Close() {
  std::lock_guard lock(fd_mu_);
  if (closed_) return;
  // From here on Shutdown and Revoke leave the descriptor alone, as the system may give its number
  // to another file once it is closed.
  closed_ = true;
  ::close(fd_);
}

cust_error::Result<int32_t> ConnImplT::GetLenPacket() {
  auto n = reader_.GetLenPacket();
  // A refused length keeps the connection going, since its four bytes were read in full.
  if (!n.ok() && !Is(n.error(), ErrInvalidPacketLen)) ended_ = true;  // the stream is gone
  return n;
}

Error ConnImplT::GetBuff(std::vector<uint8_t>& out, int32_t len) {
  Error e = reader_.GetBuff(out, len, env_.max_payload);
  // Even a refusal for size ends the reading: the payload is still in the stream, and its first
  // byte would be taken for a command code.
  if (e) ended_ = true;
  if (Is(e, ErrPayloadTooLarge)) {
    logger::ErrorLogger.Println("tcp:", remote_, "request of", len, "bytes refused:", e.Text());
  }
  return e;
}

cust_error::Result<std::vector<uint8_t>> ConnImplT::GetPacket() {
  auto n = GetLenPacket();
  if (!n.ok()) {
    logger::ErrorLogger.Println(n.error().Text());
    return n.error();
  }
  std::vector<uint8_t> p;
  if (Error e = GetBuff(p, *n)) return e;
  return p;
}

Error ConnImplT::SendRaw(std::span<const uint8_t> bytes) {
  std::lock_guard lock(write_mu_);
  Error e = WriteAll(fd_, bytes);
  if (e) {
    logger::ErrorLogger.Println("error write response", e.Text());
    return Error::Plain("error write response " + e.Text(), e);
  }
  return {};
}

Error ConnImplT::SendDone() {
  const uint8_t b = 0;
  return SendRaw(std::span<const uint8_t>(&b, 1));
}

Error ConnImplT::SendData(brisklet::BriskletT& reply) {
  auto p = reply.GetPack();
  // The client still hears why it gets no data.
  if (!p || static_cast<int64_t>(reply.PayloadSize()) > MaxReply()) {
    Error err = Error::Plain(kReplyTooLarge);
    (void)SendError(err);
    return err;
  }
  return SendRaw(*p);
}

Error ConnImplT::SendError(std::string_view text) {
  logger::DebugLogger.Println("SendError", text);
  return SendRaw(ErrorReply(text));
}

const UserT& ConnImplT::User() const {
  static const UserT kNobody;
  return user_ != nullptr ? *user_ : kNobody;
}

bool ConnImplT::TearingDown() const {
  return ended_ || (env_.stop != nullptr && env_.stop->load());
}

Error ConnImplT::BindBase(int64_t id, std::string_view name) {
  if (dbs_.count(id) != 0) return Error(cust_error::BaseIdBusy);
  logger::DebugLogger.Println("tcp: open base -", remote_, "->", name);
  const std::string base(name);
  int& count = db_name_[base];
  // The count before this bind picks the path: 0 takes a registry reference, more reuses the key.
  // Binding ids 1 and 2 to one base gives 0, then 1, and the registry counts one reference. The
  // lookup above may have inserted a zero entry, which the failure paths erase.
  const int before = count;
  int64_t key = 0;
  if (before > 0) {
    auto k = env_.dbs->GetIndex(base);
    if (!k.ok()) return k.error();
    key = *k;
  } else {
    auto k = env_.dbs->Connect(base, remote_);
    if (!k.ok()) {
      if (before == 0) db_name_.erase(base);
      logger::ErrorLogger.Println("tcp: open base", base, ":", k.error().Text());
      return k.error();
    }
    key = *k;
  }
  auto db = env_.dbs->Get(key);
  if (!db.ok()) {
    // Nothing is bound: the reference taken above goes back.
    if (before == 0) {
      (void)env_.dbs->Disconnect(key);
      db_name_.erase(base);
    }
    return db.error();
  }
  count = before + 1;
  std::lock_guard lock(mu_);
  dbs_[id] = DbPair{*db, key, std::make_shared<std::atomic<int64_t>>(0)};
  return {};
}

// Waits for the binding's use count to reach 0 before erasing it, and does so without mu_, so a
// user that needs this lock to finish is not held up.
Error ConnImplT::UnbindBase(int64_t id) {
  auto it = dbs_.find(id);
  if (it == dbs_.end()) return Error(cust_error::BaseIncorrectId);
  while (it->second.use->load() != 0) std::this_thread::yield();
  if (it->second.Db != nullptr) {
    const std::string name = env_.dbs->NameOf(it->second.key);
    logger::DebugLogger.Println("tcp: close base -", remote_, "->", name);
    std::lock_guard lock(mu_);
    auto c = db_name_.find(name);
    // The registry reference goes with the last id. With ids 1 and 2 on a base, unbinding 1 lowers
    // the count from 2 to 1 and unbinding 2 disconnects. If Disconnect fails, count and binding
    // both stay, so the unbind can be tried again.
    const bool last = c == db_name_.end() || c->second <= 1;
    if (last) {
      if (Error e = env_.dbs->Disconnect(it->second.key)) {
        logger::ErrorLogger.Println("tcp: close base", name, ":", e.Text());
        return e;
      }
      if (c != db_name_.end()) db_name_.erase(c);
    } else {
      --c->second;
    }
    dbs_.erase(it);
    return {};
  }
  logger::DebugLogger.Println("tcp: close base -", remote_, "-> nil");
  std::lock_guard lock(mu_);
  dbs_.erase(it);
  return {};
}

cust_error::Result<std::shared_ptr<core::Sorvik>> ConnImplT::ResolveBase(int64_t id) {
  auto it = dbs_.find(id);
  if (it == dbs_.end()) return Error(cust_error::BaseIdNotFound);
  if (it->second.Db == nullptr || it->second.Db->IsClose()) {
    return Error(cust_error::BaseNotOpened);
  }
  return it->second.Db;
}

const DbPair* ConnImplT::FindBinding(int64_t id) const {
  auto it = dbs_.find(id);
  return it == dbs_.end() ? nullptr : &it->second;
}

void ConnImplT::AdoptBindings(std::map<int64_t, DbPair> dbs) {
  std::lock_guard lock(mu_);
  dbs_ = std::move(dbs);
  // No Connect here, as the references came with the map. Ids 1 and 2 on one base and 3 on another
  // give counts of 2 and 1.
  db_name_.clear();
  for (const auto& [id, pair] : dbs_) {
    (void)id;
    ++db_name_[env_.dbs->NameOf(pair.key)];
  }
}

std::map<int64_t, DbPair> ConnImplT::TakeBindings() {
  std::lock_guard lock(mu_);
  db_name_.clear();
  // The references are not released here; whoever takes the map now holds them.
  return std::exchange(dbs_, {});
}

void ConnImplT::StartQueue() {
  queue_ = std::make_unique<CacheQueueT>(
      *this, CacheQueueT::kMaxBatches, static_cast<size_t>(std::max<int64_t>(env_.max_cache_queue, 1)));
  if (cust_error::Error e = queue_->Start()) {
    logger::ErrorLogger.Println("tcp:", remote_, "cached writes are written as they come:", e.Text());
    queue_.reset();
  }
}

void ConnImplT::DrainQueue() {
  if (queue_ != nullptr) queue_->CloseAndDrain();
}

int ConnImplT::DbNameCount(const std::string& name) const {
  auto it = db_name_.find(name);
  return it == db_name_.end() ? 0 : it->second;
}

}  // namespace server::tcp
