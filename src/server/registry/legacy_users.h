// The one-time import of the legacy users file "db.udl" of the data root,
// run by LoginsT::Load when the collection "udl" holds no document.
//
// File: a 271-byte header (version 1 or 2, the next user id, a 255-byte
// passphrase ending at its first zero byte), then fixed-size records (623
// bytes in version 1, 626 in version 2), each sealed with AES-256-GCM under
// the hex MD5 of the passphrase. All integers big-endian.
//
// The file is never changed before every user is stored: a failure takes
// back the documents this import stored and leaves the file as it was; after
// a complete import it is deleted, or renamed to "db.udl.imported" when
// records had to be skipped, so an operator can look at them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"
#include "server/registry/users.h"

namespace server {

inline constexpr const char* kLegacyUsersFile = "db.udl";
inline constexpr const char* kImportedSuffix = ".imported";

inline constexpr size_t kLegacyHeaderSize = 271;
inline constexpr size_t kLegacyRecordSizeV1 = 623;
inline constexpr size_t kLegacyRecordSizeV2 = 626;
inline constexpr size_t kLegacyOpenedSizeV1 = 595;
inline constexpr size_t kLegacyOpenedSizeV2 = 598;

// Imports `file` into `users` through its Set. Gives false when there is no
// such file, true when users were stored; a file without a usable user is
// 19000. Records that would stop every start are mended or skipped, each
// with a WARNING: an empty login (skipped), a login that repeats an earlier
// one after lower-casing (the later one skipped), a token held by several
// users (cleared on all of them). Failures are logged once as an ERROR
// naming the file.
cust_error::Result<bool> ImportLegacyUsers(LoginsT& users, const std::string& file);

// Decodes one opened record of `version` (1 or 2) at file offset `offset`;
// sets `deleted` from its deleted mark.
cust_error::Result<UserT> DecodeLegacyUser(std::span<const uint8_t> opened, int version,
                                           int64_t offset, bool& deleted);

}  // namespace server
