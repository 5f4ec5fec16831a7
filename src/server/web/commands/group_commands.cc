// The tag group commands: groups of a base and their series references, kept
// in the document store by server/group, which these handlers only call (as
// the binary protocol's group commands do). A change publishes its event
// itself, with the reply envelope as it stands, before the reply is sent.
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/cust_error/errors.h"
#include "foundation/event/event.h"
#include "foundation/event/event_system.h"
#include "server/group/group.h"
#include "server/web/commands/command_util.h"
#include "server/web/commands/commands.h"

namespace server::web {

namespace {

using cust_error::Error;
using cust_error::Result;
using group::TagGroupT;
using group::TagRefInfoT;

// Every error these commands give without a number ("getTagGroups": 11000).
constexpr int64_t kGroupCode = 18000;

OJson GroupJson(const TagGroupT& g) {
  OJson o = OJson::object();
  o["id"] = g.Id;
  o["baseName"] = g.BaseName;
  o["name"] = g.Name;
  o["comment"] = g.Comment;
  o["TagRefs"] = nullptr;
  return o;
}

OJson RefJson(const TagRefInfoT& r) {
  return OJson{{"id", r.Id}, {"baseName", r.BaseName}, {"seriesId", r.SeriesId}};
}

OJson RefsJson(const std::vector<TagRefInfoT>& refs) {
  OJson list = OJson::array();
  for (const TagRefInfoT& r : refs) list.push_back(RefJson(r));
  return list;
}

// The base name and group id of a request; either one missing is 18001.
struct GroupKeyT {
  std::string base;
  std::string id;
};
Result<GroupKeyT> GroupKey(const Json& p) {
  std::optional<std::string> base = Text(p, "baseName");
  if (!base) return Error(cust_error::GroupInvalidId);
  std::optional<std::string> id = Text(p, "groupId");
  if (!id) return Error(cust_error::GroupInvalidId);
  return GroupKeyT{std::move(*base), std::move(*id)};
}

// The text of `key` in a reference object, its key matched without regard to
// letter case; absent gives an empty text, another type an error.
Result<std::string> RefText(const Json& o, std::string_view key, size_t index) {
  for (const auto& [k, v] : o.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (!same) continue;
    if (!v.is_string()) {
      return Error::Plain("refInst[" + std::to_string(index) + "]: \"" + std::string(key) +
                          "\" is not a text");
    }
    return v.get<std::string>();
  }
  return std::string();
}

// "refInst": an array of reference objects, each read whole before any is used.
Result<std::vector<TagRefInfoT>> ReadRefs(const Json& p) {
  const Json* list = Member(p, "refInst");
  if (list == nullptr || !list->is_array()) return Error(cust_error::GroupTagsRefIsEmpty);
  std::vector<TagRefInfoT> refs;
  refs.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& o = (*list)[i];
    if (!o.is_object()) {
      return Error::Plain("refInst[" + std::to_string(i) + "]: not an object");
    }
    TagRefInfoT r;
    for (auto [key, field] : {std::pair{"id", &r.Id}, std::pair{"baseName", &r.BaseName},
                              std::pair{"seriesId", &r.SeriesId}}) {
      auto text = RefText(o, key, i);
      if (!text.ok()) return text.error();
      *field = std::move(*text);
    }
    refs.push_back(std::move(r));
  }
  return refs;
}

Error BadPacket(OutPacketT& out) { return Fail(out, Error(cust_error::BadPacket)); }

struct RefsRequestT {
  GroupKeyT key;
  std::vector<TagRefInfoT> refs;
};

// Starts the reply of a command on a base's groups: "p" must be an object
// naming the base (11002). A refusal is in the reply already.
Result<std::string> OpenBase(const InPacketT& in, OutPacketT& out) {
  out.Param = OJson::object();
  if (!in.Param.is_object()) return BadPacket(out);
  std::optional<std::string> base = Text(in.Param, "baseName");
  if (!base) return Fail(out, Error(cust_error::IncorrectBaseName));
  return std::move(*base);
}

// Starts the reply of a command on one group: "p" must be an object naming
// the base and the group. A refusal is in the reply already.
Result<GroupKeyT> OpenGroup(const InPacketT& in, OutPacketT& out) {
  out.Param = OJson::object();
  if (!in.Param.is_object()) return BadPacket(out);
  auto key = GroupKey(in.Param);
  if (!key.ok()) return Fail(out, key.error());
  return key;
}

// OpenGroup and "refInst", read whole.
Result<RefsRequestT> OpenRefs(const InPacketT& in, OutPacketT& out) {
  auto key = OpenGroup(in, out);
  if (!key.ok()) return key.error();
  auto refs = ReadRefs(in.Param);
  if (!refs.ok()) return Fail(out, refs.error(), kGroupCode);
  return RefsRequestT{std::move(*key), std::move(*refs)};
}

// The change's event, before the dispatcher sends the reply.
void PublishChange(int64_t kind, const OutPacketT& out, const SessionI& session) {
  event::Event().Publish(kind, EnvelopePayload(out), session.EventKey());
}

}  // namespace

// Reads no group: a client's way of naming the base it works on.
Error GetGroup(const InPacketT& in, OutPacketT& out, SessionI&) {
  auto base = OpenBase(in, out);
  return base.ok() ? Error() : base.error();
}

Error GetTagGroups(const InPacketT& in, OutPacketT& out, SessionI&) {
  auto base = OpenBase(in, out);
  if (!base.ok()) return base.error();
  auto all = group::Groups().GetAll(*base);
  if (!all.ok()) return Fail(out, all.error(), 11000);
  OJson list = OJson::array();
  for (const TagGroupT& g : *all) list.push_back(GroupJson(g));
  out.Param["GroupInst"] = std::move(list);
  return {};
}

Error AddTagGroup(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto base = OpenBase(in, out);
  if (!base.ok()) return base.error();
  const Json* inst = Object(in.Param, "GroupInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::GroupInvalidGroupInstData));
  std::optional<std::string> name = Text(*inst, "name");
  if (!name) return Fail(out, Error(cust_error::GroupInvalidName));
  TagGroupT g{"", *base, std::move(*name), Text(*inst, "comment").value_or("")};
  auto added = group::Groups().Add(*base, std::move(g));
  if (!added.ok()) return Fail(out, added.error(), kGroupCode);
  out.Param["GroupInst"] = GroupJson(*added);
  PublishChange(event::AddGroup, out, session);
  return {};
}

Error UpdateTagGroup(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto key = OpenGroup(in, out);
  if (!key.ok()) return key.error();
  auto stored = group::Groups().GetGroup(key->base, key->id);
  if (!stored.ok()) {
    return Fail(out, Error::Wrap(cust_error::GroupInvalidId, stored.error()));
  }
  const Json* inst = Object(in.Param, "GroupInst");
  if (inst == nullptr) return Fail(out, Error(cust_error::GroupInvalidGroupInstData));
  TagGroupT g = std::move(*stored);
  if (std::optional<std::string> name = Text(*inst, "name")) g.Name = std::move(*name);
  if (std::optional<std::string> comment = Text(*inst, "comment")) g.Comment = std::move(*comment);
  if (Error err = group::Groups().Update(key->base, g)) return Fail(out, err, kGroupCode);
  out.Param["GroupInst"] = GroupJson(g);
  PublishChange(event::UpdateGroup, out, session);
  return {};
}

Error RemoveTagGroup(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto key = OpenGroup(in, out);
  if (!key.ok()) return key.error();
  auto removed = group::Groups().Delete(key->base, key->id);
  if (!removed.ok()) return Fail(out, removed.error(), kGroupCode);
  out.Param["GroupInst"] = GroupJson(*removed);
  PublishChange(event::RemoveGroup, out, session);
  return {};
}

Error GetTagRefs(const InPacketT& in, OutPacketT& out, SessionI&) {
  auto key = OpenGroup(in, out);
  if (!key.ok()) return key.error();
  auto refs = group::Groups().GetGroupTagRefs(key->base, key->id);
  if (!refs.ok()) return Fail(out, refs.error(), kGroupCode);
  out.Param["TagsInst"] = RefsJson(*refs);
  return {};
}

Error AddTagRefs(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto req = OpenRefs(in, out);
  if (!req.ok()) return req.error();
  const GroupKeyT& key = req->key;
  auto added = group::Groups().AddTagRefs(key.base, key.id, std::move(req->refs),
                                          session.ClientAddress());
  if (!added.ok()) return Fail(out, added.error(), kGroupCode);
  out.Param["groupId"] = key.id;
  out.Param["TagsInst"] = RefsJson(*added);
  PublishChange(event::AddGroupTags, out, session);
  return {};
}

Error RemoveTagRefs(const InPacketT& in, OutPacketT& out, SessionI& session) {
  auto req = OpenRefs(in, out);
  if (!req.ok()) return req.error();
  const GroupKeyT& key = req->key;
  std::vector<std::string> ids;
  ids.reserve(req->refs.size());
  for (const TagRefInfoT& r : req->refs) ids.push_back(r.Id);
  // Every id is checked before any is removed.
  if (Error err = group::Groups().RemoveTagRefs(key.base, key.id, ids)) {
    return Fail(out, err, kGroupCode);
  }
  out.Param["groupId"] = key.id;
  out.Param["TagsInst"] = RefsJson(req->refs);
  PublishChange(event::RemoveGroupTags, out, session);
  return {};
}

}  // namespace server::web
