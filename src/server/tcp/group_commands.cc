// Handlers of the tag group commands. A base is named by its name here and
// need not be open; the groups live in the document store (server/group),
// which these handlers only call. Every change is announced after its reply.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "ravel_shift/parse.h"
#include "server/group/group.h"
#include "server/tcp/handlers.h"
#include "server/tcp/tcp_encode.h"

namespace server::tcp {

namespace {

using cust_error::Error;
using group::TagGroupT;
using group::TagRefInfoT;

// The fields that open a group request, each with its refusal.
struct GroupRequest {
  std::string base;
  std::string id;
};

// Moves the next text into `out`, or returns `missing` when the payload has run out. A text that
// is present but empty passes. An empty optional means success, here and in the two readers below.
std::optional<Error> ReadText(brisklet::BriskletT& r, std::string& out,
                              const cust_error::ErrorEntry& missing) {
  std::optional<std::string> s = r.GetString();
  if (!s) return Error(missing);
  out = std::move(*s);
  return std::nullopt;
}

// The base name and, with `with_id`, the group id.
std::optional<Error> ReadHead(brisklet::BriskletT& r, GroupRequest& req, bool with_id) {
  // The wire order is fixed: the base name comes first, then the id.
  if (auto e = ReadText(r, req.base, cust_error::BaseIncorrectName)) return e;
  if (with_id) return ReadText(r, req.id, cust_error::GroupInvalidId);
  return std::nullopt;
}

// The count of a list whose entries take at least `entry` bytes each: a
// missing or negative count is a bad packet, one the rest cannot hold a
// missing entry, before anything is set aside for it.
std::optional<Error> ReadCount(brisklet::BriskletT& r, size_t entry, int64_t& n) {
  std::optional<int64_t> count = r.GetInt64();
  if (!count || *count < 0) return Error(cust_error::BadPacket);
  // Dividing the rest avoids the overflow that multiplying a huge count could cause. With 20 bytes
  // left and 8-byte entries at most 2 fit, so a count of 3 is refused before any reserve.
  if (static_cast<uint64_t>(*count) > r.Remaining() / entry) {
    return Error(cust_error::GroupInvalidSeriesId);
  }
  n = *count;
  return std::nullopt;
}

}  // namespace

Error HandleGroupAdd(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  // The id stays empty here: a new group gets its id from the store, and the reply carries it
  // back.
  GroupRequest req;
  TagGroupT g;
  if (auto e = ReadHead(r, req, false)) return ReplyError(c, *e);
  if (auto e = ReadText(r, g.Name, cust_error::GroupInvalidName)) return ReplyError(c, *e);
  if (auto e = ReadText(r, g.Comment, cust_error::GroupInvalidComment)) return ReplyError(c, *e);
  g.BaseName = req.base;
  auto added = group::Groups().Add(req.base, std::move(g));
  if (!added.ok()) return ReplyError(c, added.error());
  // A text takes a 4-byte length and its bytes, and the id is the whole reply.
  brisklet::BriskletT w = brisklet::NewFlow(0, 4 + added->Id.size());
  w.AddString(added->Id);
  // A reply that fails returns here, ahead of the event; the other changing handlers keep the same
  // order.
  if (Error err = ReplyData(c, w)) return err;
  PublishCommand(event::AddGroup, "addTagGroup", {{"GroupInst", group::GroupEventMap(*added)}});
  return {};
}

Error HandleGroupUpdate(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  GroupRequest req;
  TagGroupT g;
  if (auto e = ReadHead(r, req, true)) return ReplyError(c, *e);
  if (auto e = ReadText(r, g.Name, cust_error::GroupInvalidName)) return ReplyError(c, *e);
  if (auto e = ReadText(r, g.Comment, cust_error::GroupInvalidComment)) return ReplyError(c, *e);
  // The id comes from the request and names the group to change. The same `g` then feeds the
  // event, so the event shows the fields as this handler sent them to the store.
  g.Id = req.id;
  g.BaseName = req.base;
  if (Error err = group::Groups().Update(req.base, g)) return ReplyError(c, err);
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::UpdateGroup, "updateTagGroup", {{"GroupInst", group::GroupEventMap(g)}});
  return {};
}

Error HandleGroupDelete(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  GroupRequest req;
  if (auto e = ReadHead(r, req, true)) return ReplyError(c, *e);
  // Delete hands back the group it removed, because the event needs its fields and they can no
  // longer be looked up afterwards.
  auto removed = group::Groups().Delete(req.base, req.id);
  if (!removed.ok()) return ReplyError(c, removed.error());
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::RemoveGroup, "removeTagGroup",
                 {{"GroupInst", group::GroupEventMap(*removed)}});
  return {};
}

Error HandleGroupGetAll(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  GroupRequest req;
  if (auto e = ReadHead(r, req, false)) return ReplyError(c, *e);
  auto all = group::Groups().GetAll(req.base);
  if (!all.ok()) return ReplyError(c, all.error());
  int64_t size = 8;
  // The 12 is three 4-byte text lengths. A group with a 3-byte id, a 4-byte name and no comment
  // takes 19 bytes, or 27 with the 8-byte count in front.
  for (const TagGroupT& g : *all) size += 12 + g.Id.size() + g.Name.size() + g.Comment.size();
  brisklet::BriskletT w = brisklet::NewFlow(0, size);
  w.AddInt64(static_cast<int64_t>(all->size()));
  for (const TagGroupT& g : *all) {
    w.AddString(g.Id);
    w.AddString(g.Name);
    w.AddString(g.Comment);
  }
  return ReplyData(c, w);
}

Error HandleGroupGetRefs(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  GroupRequest req;
  if (auto e = ReadHead(r, req, true)) return ReplyError(c, *e);
  auto refs = group::Groups().GetGroupTagRefs(req.base, req.id);
  if (!refs.ok()) return ReplyError(c, refs.error());
  int64_t size = 8;
  // Here the 12 is one 4-byte text length and the 8-byte series id.
  for (const TagRefInfoT& ref : *refs) size += 12 + ref.Id.size();
  brisklet::BriskletT w = brisklet::NewFlow(0, size);
  w.AddInt64(static_cast<int64_t>(refs->size()));
  for (const TagRefInfoT& ref : *refs) {
    // The store keeps series ids as text while the wire carries integers. One that does not parse
    // turns the whole answer into an error, which still works at this point because nothing of `w`
    // is sent before ReplyData.
    ravel_shift::WithError<int64_t> id = ravel_shift::ParseInt64(ref.SeriesId);
    if (id.err) return ReplyError(c, id.err);
    w.AddString(ref.Id);
    w.AddInt64(id.value);
  }
  return ReplyData(c, w);
}

Error HandleGroupAddRefs(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  GroupRequest req;
  if (auto e = ReadHead(r, req, true)) return ReplyError(c, *e);
  int64_t n = 0;
  // Each entry is a bare 8-byte series id.
  if (auto e = ReadCount(r, 8, n)) return ReplyError(c, *e);
  std::vector<TagRefInfoT> refs;
  refs.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::optional<int64_t> id = r.GetInt64();
    if (!id) return ReplyError(c, Error(cust_error::GroupInvalidSeriesId));
    // The reference's own id is left empty and the series id becomes text, 42 turning into "42",
    // the form HandleGroupGetRefs parses back.
    refs.push_back({"", req.base, std::to_string(*id)});
  }
  // Called only once the full list has been read, so a bad entry adds nothing. The event uses the
  // references returned here, not the ones built from the request.
  auto added = group::Groups().AddTagRefs(req.base, req.id, std::move(refs), c.RemoteAddr());
  if (!added.ok()) return ReplyError(c, added.error());
  if (Error err = ReplyDone(c)) return err;
  PublishCommand(event::AddGroupTags, "addTagRefs", {{"TagsInst", group::RefList(*added)}});
  return {};
}

Error HandleGroupRemoveRefs(ConnT& c) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  GroupRequest req;
  if (auto e = ReadHead(r, req, true)) return ReplyError(c, *e);
  int64_t n = 0;
  // Entries are texts, and an empty one still takes its 4-byte length.
  if (auto e = ReadCount(r, 4, n)) return ReplyError(c, *e);
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::optional<std::string> id = r.GetString();
    // The count check assumes empty texts, so the payload can still run out. With 12 bytes left a
    // count of 3 passes, but a first text of 4 characters takes 8 of them and the third is
    // missing.
    if (!id) return ReplyError(c, Error(cust_error::GroupInvalidSeriesId));
    ids.push_back(std::move(*id));
  }
  if (Error err = group::Groups().RemoveTagRefs(req.base, req.id, ids)) {
    return ReplyError(c, err);
  }
  if (Error err = ReplyDone(c)) return err;
  std::vector<TagRefInfoT> named;
  named.reserve(ids.size());
  // The ids are moved out only now, after the store has used them. The event names the removed
  // references by id alone, with base and series left empty.
  for (std::string& id : ids) named.push_back({std::move(id), "", ""});
  PublishCommand(event::RemoveGroupTags, "removeTagRefs", {{"TagsInst", group::RefList(named)}});
  return {};
}

}  // namespace server::tcp
