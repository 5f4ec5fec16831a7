#include "server/web/commands/reply_buffers.h"

#include <utility>

namespace server::web {

ReplyBuffersT::ReplyBuffersT(size_t min_capacity, size_t max_bytes)
    : min_capacity_(min_capacity), max_bytes_(max_bytes) {}

std::string ReplyBuffersT::Take(size_t n) {
  std::string s;
  if (n >= min_capacity_) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!free_.empty()) {
      // The newest is the likeliest to be in cache.
      s = std::move(free_.back());
      free_.pop_back();
      bytes_ -= s.capacity();
    }
  }
  s.clear();
  s.reserve(n);
  return s;
}

void ReplyBuffersT::Give(std::string&& s) {
  const size_t c = s.capacity();
  if (c < min_capacity_) return;
  std::string kept = std::move(s);
  std::lock_guard<std::mutex> lk(mu_);
  if (bytes_ + c > max_bytes_) return;  // freed as `kept` goes, after the lock
  bytes_ += c;
  free_.push_back(std::move(kept));
}

std::shared_ptr<const std::string> ReplyBuffersT::Share(std::string s) {
  if (s.capacity() < min_capacity_) return std::make_shared<const std::string>(std::move(s));
  return std::shared_ptr<const std::string>(
      new std::string(std::move(s)), [this](const std::string* p) {
        std::unique_ptr<std::string> owned(const_cast<std::string*>(p));  // made non-const above
        Give(std::move(*owned));
      });
}

ReplyBuffersT& ReplyBuffersT::Process() {
  // Pages of 10,000 records take about a megabyte; a few dozen in flight.
  static ReplyBuffersT* buffers = new ReplyBuffersT(size_t{64} << 10, size_t{64} << 20);
  return *buffers;
}

}  // namespace server::web
