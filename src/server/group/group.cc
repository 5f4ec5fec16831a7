/*
 * Keeps tag groups and their references to series as documents in a cobaltine store, with one
 * collection per base and a nested one per group. The methods that change something hold the
 * base's GroupLock from their first look at the store to their last write, so the ids they read as
 * taken stay current among themselves. Base names pass PlainId before they become part of a
 * collection path, and nested paths are built from the stored group's id. Reads take no lock,
 * which lets the writers call them while holding it.
 */
#include "server/group/group.h"

#include <atomic>
#include <set>
#include <utility>

#include "cobaltine/cust_error/prj_error.h"
#include "core/catalogue/map_series.h"
#include "core/engine/sorvik.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/uid.h"
#include "ravel_shift/parse.h"
#include "server/registry/project.h"

namespace server::group {

namespace {

using cust_error::Error;
using cust_error::Result;

// Draws of a fresh id before giving up; the space holds 10^8 ids.
constexpr int kMaxDraws = 64;

std::string GroupCollection(std::string_view base) {
  return std::string(kGroupsFolder) + std::string(base);
}
// The references of group "g5" in base "b1" lie in kGroupsFolder followed by "b1/.g5".
std::string RefCollection(std::string_view base, std::string_view id) {
  return GroupCollection(base) + "/." + std::string(id);
}

// A key that is absent or holds something other than a string reads as empty, so decoding a
// document never fails.
std::string TextAt(const cross_def::Map& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  const std::string* s = it->second.If<std::string>();
  return s != nullptr ? *s : std::string();
}

// Filled by position: the order here must follow the fields of TagGroupT.
TagGroupT GroupFromMap(const cross_def::Map& m) {
  return {TextAt(m, "id"), TextAt(m, "baseName"), TextAt(m, "name"), TextAt(m, "comment")};
}

TagRefInfoT RefFromMap(const cross_def::Map& m) {
  return {TextAt(m, "id"), TextAt(m, "baseName"), TextAt(m, "seriesId")};
}

bool IsMissingFolder(const Error& e) { return cust_error::Is(e, cobaltine::FolderNotFound); }

// An id with `prefix` that is in neither set.
std::string Draw(std::string_view prefix, const std::set<std::string>& a,
                 const std::set<std::string>& b = {}) {
  for (;;) {
    // Repeats until a draw is in neither set; kMaxDraws limits the inserts in Add, not this loop.
    std::string id = util::GenSUid(prefix);
    if (!a.contains(id) && !b.contains(id)) return id;
  }
}

// The store's own error for a reference that has no document, found by a
// read so that nothing is touched.
Error MissingRef(cobaltine::CobaltineT& db, const std::string& collection, const std::string& id) {
  // Only a plain id is looked up. Any other, or a read that gives no error, gets the error built
  // below.
  if (PlainId(id)) {
    auto read = db.NewSelect().From(collection).PKs({id}).Select();
    if (!read.ok()) return read.error();
  }
  return Error::Plain("open " + id + ": no such document", cobaltine::ErrNotExist);
}

}  // namespace

bool PlainId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
  // before it. "a/b" is refused, "a.b" passes.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

cross_def::Map GroupEventMap(const TagGroupT& g) {
  return {{"id", g.Id}, {"name", g.Name}, {"comment", g.Comment}};
}

cross_def::Map RefMap(const TagRefInfoT& r) {
  return {{"id", r.Id}, {"baseName", r.BaseName}, {"seriesId", r.SeriesId}};
}

cross_def::List RefList(const std::vector<TagRefInfoT>& refs) {
  cross_def::List out;
  out.reserve(refs.size());
  for (const TagRefInfoT& r : refs) out.emplace_back(RefMap(r));
  return out;
}

GroupsT::GroupsT(cobaltine::CobaltineT* db, core::BasesT* bases) : db_(db), bases_(bases) {}

// The process-wide catalogue is looked up at each call, so a GroupsT may be made before start-up
// sets core::Bases, but not used on a base before then.
core::BasesT& GroupsT::bases() const { return bases_ != nullptr ? *bases_ : *core::Bases; }

Error GroupsT::CheckBase(std::string_view base) const {
  auto b = bases().Get(base);
  // Whatever the reason the lookup failed, the caller sees BaseNotFound.
  return b.ok() ? Error() : Error(cust_error::BaseNotFound);
}

Result<TagGroupT> GroupsT::GetGroup(std::string_view base, std::string_view id) {
  if (db_ == nullptr) return Error(cobaltine::IncorrectBaseNotOpened);
  if (!PlainId(base) || !PlainId(id)) return Error(cust_error::GroupTagsNotFound);
  auto recs = db_->NewSelect().From(GroupCollection(base)).PKs({std::string(id)}).Select();
  if (!recs.ok()) return recs.error();
  // A record without data counts as no group, just as SelectAll leaves such records out.
  if (recs->empty() || (*recs)[0].Data == nullptr) return Error(cust_error::GroupTagsNotFound);
  return GroupFromMap(*(*recs)[0].Data);
}

namespace {

// Every document of a collection decoded by `decode`; a missing folder holds none.
template <class T>
Result<std::vector<T>> SelectAll(cobaltine::CobaltineT& db, const std::string& collection,
                                 T (*decode)(const cross_def::Map&)) {
  std::vector<T> out;
  auto recs = db.NewSelect().From(collection).Select();
  if (!recs.ok()) {
    if (IsMissingFolder(recs.error())) return out;
    return recs.error();
  }
  out.reserve(recs->size());
  for (const cobaltine::RecT& r : *recs) {
    if (r.Data != nullptr) out.push_back(decode(*r.Data));
  }
  return out;
}

}  // namespace

Result<std::vector<TagGroupT>> GroupsT::GetAll(std::string_view base) {
  if (Error err = CheckBase(base)) return err;
  if (db_ == nullptr) return Error(cobaltine::IncorrectBaseNotOpened);
  // A base the catalogue knows but whose name is no plain id has no groups to list; Add refuses
  // the same name with BaseNotFound.
  if (!PlainId(base)) return std::vector<TagGroupT>();
  return SelectAll(*db_, GroupCollection(base), &GroupFromMap);
}

Result<std::vector<TagRefInfoT>> GroupsT::ReadRefs(const std::string& collection) {
  // db_ is not tested here: callers come through GetGroup first, which fails when there is no
  // store.
  return SelectAll(*db_, collection, &RefFromMap);
}

Result<std::vector<TagRefInfoT>> GroupsT::GetGroupTagRefs(std::string_view base,
                                                          std::string_view id) {
  auto g = GetGroup(base, id);
  // Every failure of GetGroup, a store that is not open included, is reported as a missing group.
  if (!g.ok()) return Error(cust_error::GroupTagsNotFound);
  return ReadRefs(RefCollection(base, g->Id));
}

Result<TagGroupT> GroupsT::Add(std::string_view base, TagGroupT g) {
  if (db_ == nullptr) return Error(cobaltine::IncorrectBaseNotOpened);
  // Held from the reading of the taken ids to the insert, so two Adds on one base cannot settle on
  // the same drawn id.
  const core::NameLocksT::Guard lock = bases().GroupLock(base);
  if (Error err = CheckBase(base)) return err;
  if (!PlainId(base)) return Error(cust_error::BaseNotFound);
  // Only an empty name is filled in; one the caller gave is stored as it is.
  if (g.BaseName.empty()) g.BaseName = std::string(base);
  const bool drawn = g.Id.empty();
  if (!drawn && !PlainId(g.Id)) return Error(cust_error::GroupInvalidId);
  std::set<std::string> taken;
  if (drawn) {
    auto all = GetAll(base);
    if (!all.ok()) return all.error();
    for (const TagGroupT& e : *all) taken.insert(e.Id);
    g.Id = Draw("g", taken);
  }
  for (int i = 0;; ++i) {
    cross_def::Map doc{{"id", g.Id},
                       {"baseName", g.BaseName},
                       {"name", g.Name},
                       {"comment", g.Comment},
                       {"TagRefs", cross_def::Value()}};
    Error err = db_->NewInsert().To(GroupCollection(base)).Insert(doc);
    if (!err) return g;
    // Only a drawn id is drawn again; a given one is the caller's.
    if (!drawn || !cust_error::Is(err, cobaltine::ErrExist) || i + 1 >= kMaxDraws) return err;
    // The refused id joins the set, so the next draw cannot return it.
    taken.insert(g.Id);
    g.Id = Draw("g", taken);
  }
}

Error GroupsT::Update(std::string_view base, const TagGroupT& g) {
  if (db_ == nullptr) return cobaltine::IncorrectBaseNotOpened;
  const core::NameLocksT::Guard lock = bases().GroupLock(base);
  if (Error err = CheckBase(base)) return err;
  auto stored = GetGroup(base, g.Id);
  if (!stored.ok()) return cust_error::GroupTagsNotFound;
  // The three fields are passed on as given, empty ones too; unlike Add, an empty baseName is not
  // filled in from `base`. The id itself cannot be changed here.
  return db_->NewUpdate()
      .To(GroupCollection(base))
      .PKs({stored->Id})
      .FieldSet(cross_def::Map{{"baseName", g.BaseName}, {"name", g.Name}, {"comment", g.Comment}})
      .Strict(false)
      .Update();
}

Result<TagGroupT> GroupsT::Delete(std::string_view base, std::string_view id) {
  if (db_ == nullptr) return Error(cobaltine::IncorrectBaseNotOpened);
  const core::NameLocksT::Guard lock = bases().GroupLock(base);
  if (Error err = CheckBase(base)) return err;
  auto stored = GetGroup(base, id);
  if (!stored.ok()) return Error(cust_error::GroupTagsNotFound);
  // References go first: if this fails, the group is still there and the delete can be repeated.
  // In the other order a failure would leave references that a later group with the same id would
  // take over.
  if (Error err = db_->RM(RefCollection(base, stored->Id))) return err;
  cobaltine::RemoveResultT r =
      db_->NewRemove().From(GroupCollection(base)).PKs({stored->Id}).Remove();
  if (r.Err) return r.Err;
  // The group as it was read before its removal.
  return stored;
}

Result<std::vector<TagRefInfoT>> GroupsT::AddTagRefs(std::string_view base, std::string_view id,
                                                     std::vector<TagRefInfoT> refs,
                                                     std::string_view from) {
  if (db_ == nullptr) return Error(cobaltine::IncorrectBaseNotOpened);
  const core::NameLocksT::Guard lock = bases().GroupLock(base);
  auto g = GetGroup(base, id);
  if (!g.ok()) return g.error();
  if (Error err = CheckBase(base)) return err;

  // series[i] is the number of refs[i], which the filter further down relies on. Parsing all of
  // them first means a malformed id fails before the base is opened or anything is written.
  std::vector<int64_t> series;
  series.reserve(refs.size());
  for (const TagRefInfoT& r : refs) {
    ravel_shift::WithError<int64_t> n = ravel_shift::ParseInt64(r.SeriesId);
    if (n.err) return n.err;
    series.push_back(n.value);
  }

  if (!refs.empty()) {
    // One connection for the whole check: it opens a closed base, and the
    // last release closes it again.
    if (Error err = bases().Connect(base, -1, from)) return err;
    // Kept in a variable and not returned at once, so that the Disconnect below pairs with the
    // Connect on each path.
    Error missing;
    auto b = bases().Get(base);
    std::shared_ptr<core::Sorvik> db = b.ok() ? (*b)->Db() : nullptr;
    if (db == nullptr) {
      missing = cust_error::SeriesIdNotFound;
    } else {
      for (int64_t s : series) {
        if (!db->Series().LoadSeries(s).second) {
          missing = cust_error::SeriesIdNotFound;
          break;
        }
      }
    }
    // A failed release is only logged; the outcome of the series check still decides the result.
    if (Error err = bases().Disconnect(base, -1)) {
      logger::ErrorLogger.Println("group refs: release base", std::string(base), err.Text());
    }
    if (missing) return missing;
  }

  const std::string collection = RefCollection(base, g->Id);
  auto existing = ReadRefs(collection);
  if (!existing.ok()) return existing.error();
  std::set<int64_t> referenced;
  std::set<std::string> ids;
  for (const TagRefInfoT& e : *existing) {
    // The id is reserved even when the stored series number does not parse; such a reference just
    // cannot match a requested series.
    ids.insert(e.Id);
    ravel_shift::WithError<int64_t> n = ravel_shift::ParseInt64(e.SeriesId);
    if (!n.err) referenced.insert(n.value);
  }

  std::vector<TagRefInfoT> kept;
  kept.reserve(refs.size());
  std::set<std::string> drawn;
  for (size_t i = 0; i < refs.size(); ++i) {
    // A series the group already refers to is skipped without an error. With 5 stored and 5 and 7
    // requested, only the reference to 7 is written and returned.
    if (referenced.contains(series[i])) continue;
    TagRefInfoT r = std::move(refs[i]);
    // Any id or base name the caller put in is replaced. The draw avoids the stored ids and those
    // given out earlier in this call.
    r.Id = Draw("l", ids, drawn);
    r.BaseName = std::string(base);
    drawn.insert(r.Id);
    kept.push_back(std::move(r));
  }

  // One batch: all or none, and durable with one sync of the folder.
  std::vector<cross_def::MapPtr> docs;
  docs.reserve(kept.size());
  for (const TagRefInfoT& r : kept) {
    docs.push_back(std::make_shared<const cross_def::Map>(RefMap(r)));
  }
  if (Error err = db_->NewInsert().To(collection).InsertAll(docs)) return err;
  return kept;
}

Error GroupsT::RemoveTagRefs(std::string_view base, std::string_view id,
                             const std::vector<std::string>& ids) {
  if (db_ == nullptr) return cobaltine::IncorrectBaseNotOpened;
  const core::NameLocksT::Guard lock = bases().GroupLock(base);
  auto g = GetGroup(base, id);
  if (!g.ok()) return g.error();
  if (Error err = CheckBase(base)) return err;
  // An empty list succeeds, but only after the group and the base have been found.
  if (ids.empty()) return {};
  const std::string collection = RefCollection(base, g->Id);
  auto existing = ReadRefs(collection);
  if (!existing.ok()) return existing.error();
  std::set<std::string> stored;
  for (const TagRefInfoT& e : *existing) stored.insert(e.Id);
  // The whole list is checked before the first removal, so one unknown id leaves every reference
  // in place.
  for (const std::string& r : ids) {
    if (!PlainId(r) || !stored.contains(r)) return MissingRef(*db_, collection, r);
  }
  for (const std::string& r : ids) {
    cobaltine::RemoveResultT res = db_->NewRemove().From(collection).PKs({r}).Remove();
    // A repeated id is gone already.
    if (res.Err && res.Count == 0 && !stored.contains(r)) continue;
    if (res.Err) return res.Err;
    // Marks the id as removed for the test above. For "l1" given twice, the first pass erases it
    // here; if the second removal then fails with a count of 0, it is passed over.
    stored.erase(r);
  }
  return {};
}

namespace {
std::atomic<GroupsT*> test_groups{nullptr};
}  // namespace

GroupsT& Groups() {
  // Asked on every call, so an instance set for a test takes effect at once, and the static one is
  // not made while it is set.
  if (GroupsT* t = test_groups.load()) return *t;
  // Prj().DB() is read once, at the first call that gets here, so the project must be open by
  // then; a null taken here would stay.
  static auto* groups = new GroupsT(Prj().DB());  // immortal: tasks may outlive main
  return *groups;
}

// The caller keeps ownership and must hold the instance until it is replaced; null brings the
// process-wide one back.
void SetGroupsForTest(GroupsT* groups) { test_groups.store(groups); }

}  // namespace server::group
