// The key of a user's document: XXH64 (seed 0) of the login's bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace server {

uint64_t HashLogin(std::string_view login);

}  // namespace server
