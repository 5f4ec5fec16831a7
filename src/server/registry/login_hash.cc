/*
 * Hashes the raw bytes, so differently cased spellings give different keys.
 */
#include "server/registry/login_hash.h"

#include <xxhash.h>

namespace server {

uint64_t HashLogin(std::string_view login) { return XXH64(login.data(), login.size(), 0); }

}  // namespace server
