#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "cobaltine/structs/field.h"

namespace cobaltine {

namespace {

// Names are interned and never freed, so a view handed out stays valid while
// another thread sets a new name.
std::mutex& NamesMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::deque<std::string>& Names() {
  static auto* names = new std::deque<std::string>;
  return *names;
}

constinit std::atomic<const std::string*> current_name{nullptr};

}  // namespace

std::string_view DefaultTagName() {
  const std::string* name = current_name.load(std::memory_order_acquire);
  return name != nullptr ? std::string_view(*name) : std::string_view("structs");
}

void SetDefaultTagName(std::string_view name) {
  std::lock_guard<std::mutex> lock(NamesMutex());
  for (const std::string& known : Names()) {
    if (known == name) {
      current_name.store(&known, std::memory_order_release);
      return;
    }
  }
  current_name.store(&Names().emplace_back(name), std::memory_order_release);
}

}  // namespace cobaltine
