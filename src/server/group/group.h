// Tag groups: named sets of references to series of one base, kept in the
// project's document store and nowhere else (no registry in memory; every
// operation reads or writes the store on the caller's thread).
//
// Layout: the group collection of base B is "grp/B", one document per group
// named by its id; the references of group G live in the collection
// "grp/B/.G", one document per reference named by its id. Removing a base
// removes "grp/B" with everything below it (core::BasesT::Remove).
//
// Both protocols' group commands call these operations; they keep only their
// wire forms and events.
//
// Concurrency: every change holds the base name's group lock of the
// catalogue (core::BasesT::GroupLock) while it checks that the base exists
// and writes, so no write lands beside a removal or rename of the base, and
// two changes of one base's groups never interleave. Reads take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cobaltine/cobaltine.h"
#include "core/bases/bases.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace server::group {

// One reference of a group to a series.
struct TagRefInfoT {
  std::string Id;        // "id": "l" and digits, drawn when added
  std::string BaseName;  // "baseName"
  std::string SeriesId;  // "seriesId": the series id as decimal text

  bool operator==(const TagRefInfoT&) const = default;
};

// One group.
struct TagGroupT {
  std::string Id;        // "id": "g" and digits, drawn when added without one
  std::string BaseName;  // "baseName"
  std::string Name;      // "name"
  std::string Comment;   // "comment"

  bool operator==(const TagGroupT&) const = default;
};

inline constexpr const char* kGroupsFolder = "grp/";

// A base name, group id or reference id names something only when it is not
// empty, not "." or "..", and holds no "/", "\" or NUL.
bool PlainId(std::string_view id);

// The JSON forms of events and web replies: {"id", "name", "comment"} of a
// group, {"id", "baseName", "seriesId"} of a reference, all texts.
cross_def::Map GroupEventMap(const TagGroupT& g);
cross_def::Map RefMap(const TagRefInfoT& r);
cross_def::List RefList(const std::vector<TagRefInfoT>& refs);

class GroupsT {
 public:
  // `db` is the project's store; `bases` null: core::Bases at each use.
  explicit GroupsT(cobaltine::CobaltineT* db, core::BasesT* bases = nullptr);

  // Adds the group to the base; an empty Id is drawn ("g" and up to eight
  // digits, drawn again while it names a stored group), an empty BaseName
  // becomes the base's name. 10001 for a base not in the catalogue; an id
  // that is given and taken fails with the store's insert error. Returns the
  // stored group.
  cust_error::Result<TagGroupT> Add(std::string_view base, TagGroupT g);
  // Rewrites "baseName", "name" and "comment" of the stored group g.Id.
  // 10001 for an unknown base, 18005 for a group that cannot be read.
  cust_error::Error Update(std::string_view base, const TagGroupT& g);
  // Removes the group and its references; returns the group as it was
  // stored. 10001 for an unknown base, 18005 for a group that cannot be read.
  cust_error::Result<TagGroupT> Delete(std::string_view base, std::string_view id);

  // The stored group: the store's read error for one that cannot be read,
  // 18005 for an id that names nothing. Does not look at the catalogue.
  cust_error::Result<TagGroupT> GetGroup(std::string_view base, std::string_view id);
  // Every group of the base in the store's listing order; a base without
  // groups has none. 10001 for an unknown base.
  cust_error::Result<std::vector<TagGroupT>> GetAll(std::string_view base);
  // The references of the group; 18005 when the group cannot be read.
  cust_error::Result<std::vector<TagRefInfoT>> GetGroupTagRefs(std::string_view base,
                                                                std::string_view id);

  // Adds references to the series named by each SeriesId (decimal text):
  // every id is parsed (the parser's error) and looked up in the base
  // (16001 when it holds no such series; a base that cannot be opened, its
  // own error) before anything is stored; a series the group references
  // already is skipped, one named twice in the call is added twice. A closed
  // base is opened once for the check (`from` names the caller in its log
  // line) and closed after. A failed insert takes this call's inserts back.
  // Returns the references added, with their new ids and the base name.
  cust_error::Result<std::vector<TagRefInfoT>> AddTagRefs(std::string_view base,
                                                           std::string_view id,
                                                           std::vector<TagRefInfoT> refs,
                                                           std::string_view from);
  // Removes the references named by `ids`, after checking that every one
  // exists (the first that does not fails the call and nothing is removed).
  // An empty list removes nothing.
  cust_error::Error RemoveTagRefs(std::string_view base, std::string_view id,
                                  const std::vector<std::string>& ids);

 private:
  core::BasesT& bases() const;
  // 10001 unless the base is in the catalogue.
  cust_error::Error CheckBase(std::string_view base) const;
  cust_error::Result<std::vector<TagRefInfoT>> ReadRefs(const std::string& folder);

  cobaltine::CobaltineT* const db_;
  core::BasesT* const bases_;
};

// The process-wide groups on the project's store, unless a test set its own
// (null puts the process-wide one back).
GroupsT& Groups();
void SetGroupsForTest(GroupsT* groups);

}  // namespace server::group
