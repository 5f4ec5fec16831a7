// Placeholder until the cached writes are written.
#include "server/tcp/cached_writes.h"

#include "server/tcp/handlers.h"

namespace server::tcp {

// Both classes hold an empty Impl: Add drops its argument, Get returns an empty list, and Empty
// answers true whatever was called before.
struct StackT::Impl {};
StackT::StackT(size_t) : impl_(std::make_shared<Impl>()) {}
void StackT::Add(ErrorInfoT) {}
std::vector<ErrorInfoT> StackT::Get() { return {}; }

struct CacheQueueT::Impl {};
CacheQueueT::CacheQueueT(ConnT&, size_t) : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
CacheQueueT::~CacheQueueT() = default;
void CacheQueueT::Start() {}
bool CacheQueueT::Empty() const { return true; }
void CacheQueueT::CloseAndDrain() {}

cust_error::Error HandleDataAddRowCache(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleGetAddRowCacheErrors(ConnT& c) { return c.SendError(std::string_view("not built")); }

}  // namespace server::tcp
