// Example stored records for the tests of this folder: a user with nested
// permissions, a base with a looping setting and optional transit values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cobaltine/structs/field.h"
#include "cobaltine/structs/key_text.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine_test {

using cobaltine::Field;

// Level has no json tag, so under "json" it is keyed by its member name beside "r" and "w".
struct PermissionsT {
  bool Read = false;
  bool Write = false;
  uint8_t Level = 0;

  static constexpr auto Fields() {
    return std::tuple{Field("Read", "db:\"read\" json:\"r\"", &PermissionsT::Read),
                      Field("Write", "db:\"write\" json:\"w\"", &PermissionsT::Write),
                      Field("Level", "db:\"level,omitempty\"", &PermissionsT::Level)};
  }
  bool operator==(const PermissionsT&) const = default;
};

struct UserT {
  int32_t Id = 0;
  std::string Login;
  std::string Password;  // never stored by name
  std::string Ip;
  PermissionsT Perm;
  std::vector<std::string> Groups;
  cross_def::Bytes Salt;
  std::string Comment;  // no tag: keyed by its member name

  static constexpr auto Fields() {
    return std::tuple{Field("Id", "db:\"id\" json:\"id\"", &UserT::Id),
                      Field("Login", "db:\"login\" json:\"login\"", &UserT::Login),
                      Field("Password", "db:\"-\" json:\"-\"", &UserT::Password),
                      Field("Ip", "db:\"ip,omitempty\"", &UserT::Ip),
                      Field("Perm", "db:\"perm\"", &UserT::Perm),
                      Field("Groups", "db:\"groups\"", &UserT::Groups),
                      Field("Salt", "db:\"salt,omitempty\"", &UserT::Salt),
                      Field("Comment", &UserT::Comment)};
  }
  // Equality includes Password, which the db and json maps leave out, so a record rebuilt from
  // such a map equals its source only if the passwords agree as well.
  bool operator==(const UserT&) const = default;
};

// The fixed uint8_t base decides the number width in a converted map. kNone must stay 0, since
// omitempty treats the zero value as empty.
enum class LoopTypeT : uint8_t { kNone = 0, kTime = 1, kSize = 2 };

// Loops on itself: a looping setting may carry the setting it falls back to.
struct LoopingT {
  LoopTypeT Type = LoopTypeT::kNone;
  std::string Lt;
  // A vector may name LoopingT while it is still incomplete; a direct LoopingT member could not,
  // as the type would contain itself.
  std::vector<LoopingT> Fallback;

  static constexpr auto Fields() {
    return std::tuple{Field("Type", "db:\"type\"", &LoopingT::Type),
                      Field("Lt", "db:\"lt\"", &LoopingT::Lt),
                      Field("Fallback", "db:\"fallback\"", &LoopingT::Fallback)};
  }
  bool operator==(const LoopingT&) const = default;
};

struct BaseT {
  std::string Name;
  std::string Path;
  int64_t DbSize = 0;
  bool AutoSave = false;
  LoopingT Looping;
  std::optional<std::map<std::string, double>> Transit;  // null is not the empty map
  std::optional<std::vector<int32_t>> Series;
  uint16_t Status = 0;  // run-time state, never stored

  static constexpr auto Fields() {
    return std::tuple{Field("Name", "db:\"name\" json:\"name\"", &BaseT::Name),
                      Field("Path", "db:\"path,omitempty\"", &BaseT::Path),
                      Field("DbSize", "db:\"db_size\"", &BaseT::DbSize),
                      Field("AutoSave", "db:\"auto_save\"", &BaseT::AutoSave),
                      Field("Looping", "db:\"looping\"", &BaseT::Looping),
                      Field("Transit", "db:\"transit\"", &BaseT::Transit),
                      Field("Series", "db:\"series\"", &BaseT::Series),
                      Field("Status", "db:\"-\"", &BaseT::Status)};
  }
  bool operator==(const BaseT&) const = default;
};

// A type with a text form of its own.
struct DurationT {
  int64_t Seconds = 0;
  std::string String() const { return std::to_string(Seconds) + "s"; }
  // The empty check comes first because back() on an empty view is undefined. "30s" loses its last
  // character and yields 30, the reverse of String().
  static cust_error::Result<DurationT> Parse(std::string_view text) {
    if (text.empty() || text.back() != 's') return cust_error::Error::Plain("bad duration");
    return DurationT{std::stoll(std::string(text.substr(0, text.size() - 1)))};
  }
  bool operator==(const DurationT&) const = default;
};

// Every omitempty field holds a non-empty value, so all of them appear in a db map. Password is
// filled as well, so that its absence there proves the "-" tag works.
inline UserT SampleUser() {
  UserT u;
  u.Id = 7;
  u.Login = "operator";
  u.Password = "secret";
  u.Ip = "10.0.0.5";
  u.Perm = {true, false, 3};
  u.Groups = {"line1", "line2"};
  u.Salt = {0x01, 0xff};
  u.Comment = "night shift";
  return u;
}

inline BaseT SampleBase() {
  BaseT b;
  b.Name = "base1";
  b.Path = "/data/base1";
  // 500 << 30 is 536870912000, beyond 32 bits, so the LL suffix is needed before the shift.
  b.DbSize = 500LL << 30;
  b.AutoSave = true;
  // A time-based setting falls back to a size-based one, whose own empty list ends the chain.
  b.Looping = {LoopTypeT::kTime, "30d", {{LoopTypeT::kSize, "10gb", {}}}};
  b.Transit = std::map<std::string, double>{{"t1", 1.5}, {"t2", -2}};
  // Engaged but empty, which converts to an empty list; a disengaged optional would convert to
  // nothing.
  b.Series = std::vector<int32_t>{};
  b.Status = 4;
  return b;
}

}  // namespace cobaltine_test
