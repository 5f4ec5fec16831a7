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
#include "server/tcp/commands/handlers.h"
#include "server/tcp/commands/tcp_encode.h"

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

std::optional<Error> ReadText(brisklet::BriskletT& r, std::string& out,
                              const cust_error::ErrorEntry& missing) {
  std::optional<std::string> s = r.GetString();
  if (!s) return Error(missing);
  out = std::move(*s);
  return std::nullopt;
}

// Reads the payload and its head, the base name and, with `with_id`, the
// group id, then runs `body(r, req)` on the rest. A head that does not read
// is refused before the body runs.
template <class Body>
Error WithRequest(ConnT& c, bool with_id, const Body& body) {
  auto payload = ReadPayload(c);
  if (!payload.ok()) return payload.error();
  brisklet::BriskletT r = brisklet::NewReader(*payload);
  GroupRequest req;
  if (auto e = ReadText(r, req.base, cust_error::BaseIncorrectName)) return ReplyError(c, *e);
  if (with_id) {
    if (auto e = ReadText(r, req.id, cust_error::GroupInvalidId)) return ReplyError(c, *e);
  }
  return body(r, req);
}

// A counted list of entries that take at least `entry` bytes each, each read
// by `get` (empty when it is missing). A missing or negative count is a bad
// packet; a count the rest cannot hold, or a missing entry, is
// GroupInvalidSeriesId, found before anything is set aside for the list.
template <class T, class Get>
cust_error::Result<std::vector<T>> ReadList(brisklet::BriskletT& r, size_t entry, const Get& get) {
  std::optional<int64_t> count = r.GetInt64();
  if (!count || *count < 0) return cust_error::BadPacket;
  if (static_cast<uint64_t>(*count) > r.Remaining() / entry) {
    return cust_error::GroupInvalidSeriesId;
  }
  std::vector<T> list;
  list.reserve(static_cast<size_t>(*count));
  for (int64_t i = 0; i < *count; ++i) {
    std::optional<T> v = get(r);
    if (!v) return cust_error::GroupInvalidSeriesId;
    list.push_back(std::move(*v));
  }
  return list;
}

// The reply of a counted list: the count, then each entry as `put` writes it;
// `size` gives an entry's bytes. A refused entry is the reply instead.
template <class T, class Size, class Put>
Error ReplyList(ConnT& c, const std::vector<T>& list, const Size& size, const Put& put) {
  int64_t total = 8;
  for (const T& e : list) total += size(e);
  brisklet::BriskletT w = brisklet::NewFlow(0, total);
  w.AddInt64(static_cast<int64_t>(list.size()));
  for (const T& e : list) {
    if (Error err = put(w, e)) return ReplyError(c, err);
  }
  return ReplyData(c, w);
}

}  // namespace

Error HandleGroupAdd(ConnT& c) {
  return WithRequest(c, false, [&](brisklet::BriskletT& r, GroupRequest& req) -> Error {
    TagGroupT g;
    if (auto e = ReadText(r, g.Name, cust_error::GroupInvalidName)) return ReplyError(c, *e);
    if (auto e = ReadText(r, g.Comment, cust_error::GroupInvalidComment)) return ReplyError(c, *e);
    g.BaseName = req.base;
    auto added = group::Groups().Add(req.base, std::move(g));
    if (!added.ok()) return ReplyError(c, added.error());
    brisklet::BriskletT w = brisklet::NewFlow(0, 4 + added->Id.size());
    w.AddString(added->Id);
    if (Error err = ReplyData(c, w)) return err;
    PublishCommand(event::AddGroup, "addTagGroup", {{"GroupInst", group::GroupEventMap(*added)}});
    return {};
  });
}

Error HandleGroupUpdate(ConnT& c) {
  return WithRequest(c, true, [&](brisklet::BriskletT& r, GroupRequest& req) -> Error {
    TagGroupT g;
    if (auto e = ReadText(r, g.Name, cust_error::GroupInvalidName)) return ReplyError(c, *e);
    if (auto e = ReadText(r, g.Comment, cust_error::GroupInvalidComment)) return ReplyError(c, *e);
    g.Id = req.id;
    g.BaseName = req.base;
    if (Error err = group::Groups().Update(req.base, g)) return ReplyError(c, err);
    if (Error err = ReplyDone(c)) return err;
    PublishCommand(event::UpdateGroup, "updateTagGroup", {{"GroupInst", group::GroupEventMap(g)}});
    return {};
  });
}

Error HandleGroupDelete(ConnT& c) {
  return WithRequest(c, true, [&](brisklet::BriskletT&, GroupRequest& req) -> Error {
    auto removed = group::Groups().Delete(req.base, req.id);
    if (!removed.ok()) return ReplyError(c, removed.error());
    if (Error err = ReplyDone(c)) return err;
    PublishCommand(event::RemoveGroup, "removeTagGroup",
                   {{"GroupInst", group::GroupEventMap(*removed)}});
    return {};
  });
}

Error HandleGroupGetAll(ConnT& c) {
  return WithRequest(c, false, [&](brisklet::BriskletT&, GroupRequest& req) -> Error {
    auto all = group::Groups().GetAll(req.base);
    if (!all.ok()) return ReplyError(c, all.error());
    return ReplyList(
        c, *all,
        [](const TagGroupT& g) { return 12 + g.Id.size() + g.Name.size() + g.Comment.size(); },
        [](brisklet::BriskletT& w, const TagGroupT& g) -> Error {
          w.AddString(g.Id);
          w.AddString(g.Name);
          w.AddString(g.Comment);
          return {};
        });
  });
}

Error HandleGroupGetRefs(ConnT& c) {
  return WithRequest(c, true, [&](brisklet::BriskletT&, GroupRequest& req) -> Error {
    auto refs = group::Groups().GetGroupTagRefs(req.base, req.id);
    if (!refs.ok()) return ReplyError(c, refs.error());
    return ReplyList(
        c, *refs, [](const TagRefInfoT& ref) { return 12 + ref.Id.size(); },
        [](brisklet::BriskletT& w, const TagRefInfoT& ref) -> Error {
          ravel_shift::WithError<int64_t> id = ravel_shift::ParseInt64(ref.SeriesId);
          if (id.err) return id.err;
          w.AddString(ref.Id);
          w.AddInt64(id.value);
          return {};
        });
  });
}

Error HandleGroupAddRefs(ConnT& c) {
  return WithRequest(c, true, [&](brisklet::BriskletT& r, GroupRequest& req) -> Error {
    auto refs =
        ReadList<TagRefInfoT>(r, 8, [&](brisklet::BriskletT& rd) -> std::optional<TagRefInfoT> {
          std::optional<int64_t> id = rd.GetInt64();
          if (!id) return std::nullopt;
          return TagRefInfoT{"", req.base, std::to_string(*id)};
        });
    if (!refs.ok()) return ReplyError(c, refs.error());
    auto added = group::Groups().AddTagRefs(req.base, req.id, std::move(*refs), c.RemoteAddr());
    if (!added.ok()) return ReplyError(c, added.error());
    if (Error err = ReplyDone(c)) return err;
    PublishCommand(event::AddGroupTags, "addTagRefs", {{"TagsInst", group::RefList(*added)}});
    return {};
  });
}

Error HandleGroupRemoveRefs(ConnT& c) {
  return WithRequest(c, true, [&](brisklet::BriskletT& r, GroupRequest& req) -> Error {
    auto ids = ReadList<std::string>(r, 4, [](brisklet::BriskletT& rd) { return rd.GetString(); });
    if (!ids.ok()) return ReplyError(c, ids.error());
    if (Error err = group::Groups().RemoveTagRefs(req.base, req.id, *ids)) {
      return ReplyError(c, err);
    }
    if (Error err = ReplyDone(c)) return err;
    std::vector<TagRefInfoT> named;
    named.reserve(ids->size());
    for (std::string& id : *ids) named.push_back({std::move(id), "", ""});
    PublishCommand(event::RemoveGroupTags, "removeTagRefs", {{"TagsInst", group::RefList(named)}});
    return {};
  });
}

}  // namespace server::tcp
