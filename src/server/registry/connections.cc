/*
 * Keeps the live connection records in a map by id and gives out copies of them. Add returns a
 * copy that the caller passes back to Del, SetCommand and SetUser. Those three reach the stored
 * entry through FindLocked, so a copy whose entry is gone changes nothing.
 */
#include "server/registry/connections.h"

#include "foundation/util/uid.h"
#include "server/registry/address.h"

namespace server {

std::string ConnectT::Host() const { return HostOf(Ip); }

Con::Con(UidFn uid, NowFn now)
    : uid_(uid ? std::move(uid) : UidFn([] { return util::GenSUid("c"); })),
      now_(now ? std::move(now) : NowFn([] { return std::chrono::system_clock::now(); })) {}

ConnectT Con::Add(std::string_view src, std::string_view user, std::string_view ip,
                  CloserT closer) {
  ConnectT rec;
  rec.Con = std::move(closer);
  rec.Ip = std::string(ip);
  rec.User = std::string(user);
  rec.Src = std::string(src);
  std::lock_guard<std::mutex> lock(mx_);
  // Far fewer connections than ids exist, so a draw soon finds a free one.
  do {
    // uid_ runs with mx_ held, so a generator must not call back into this registry.
    rec.Uid = uid_();
  } while (map_.contains(rec.Uid));
  rec.Time = now_();
  rec.Serial = ++serial_;
  // The map stores its own copy, so later SetCommand and SetUser calls do not show in the returned
  // record.
  map_.emplace(rec.Uid, rec);
  return rec;
}

// The caller holds mx_ and uses the pointer only under it. If "c1" with serial 1 is deleted and
// the id is drawn again with serial 2, the old record finds the entry but gets null.
ConnectT* Con::FindLocked(const ConnectT& record) {
  auto it = map_.find(record.Uid);
  if (it == map_.end() || it->second.Serial != record.Serial) return nullptr;
  return &it->second;
}

void Con::Del(const ConnectT& record) {
  std::lock_guard<std::mutex> lock(mx_);
  if (FindLocked(record) != nullptr) map_.erase(record.Uid);
}

void Con::SetCommand(const ConnectT& record, std::string_view command) {
  std::lock_guard<std::mutex> lock(mx_);
  if (ConnectT* rec = FindLocked(record)) rec->LastCommand = std::string(command);
}

void Con::SetUser(const ConnectT& record, std::string_view user) {
  std::lock_guard<std::mutex> lock(mx_);
  if (ConnectT* rec = FindLocked(record)) rec->User = std::string(user);
}

std::vector<ConnectT> Con::GetAll() const {
  std::lock_guard<std::mutex> lock(mx_);
  std::vector<ConnectT> out;
  out.reserve(map_.size());
  for (const auto& [uid, rec] : map_) out.push_back(rec);
  return out;
}

size_t Con::Size() const {
  std::lock_guard<std::mutex> lock(mx_);
  return map_.size();
}

Con& Connects() {
  static auto* connects = new Con();  // immortal: connections may outlive main
  return *connects;
}

}  // namespace server
