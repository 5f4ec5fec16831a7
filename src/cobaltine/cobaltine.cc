/*
 * Stores documents as files in folders below a root, with one cache for folder listings and one
 * for documents, both keyed by full path. Operations that change the disk hold mu_ exclusively and
 * adjust the caches before releasing it; ReadDocument and Names fill the caches under the shared
 * lock. Writes cache only the encoded bytes, which ReadDocument decodes when the document is first
 * read. Cached listings are immutable shared vectors, so a change swaps in a new one and callers
 * keep the snapshot they hold. A cache's mutex may be taken while mu_ is held, not the other way
 * round.
 */
#include "cobaltine/cobaltine.h"

#include <algorithm>
#include <unordered_set>

#include "cobaltine/crypt/crypt.h"
#include "cobaltine/util/store_paths.h"
#include "foundation/util/file.h"
#include "foundation/util/path_validator.h"

namespace cobaltine {

using cross_def::Bytes;
using cross_def::MapPtr;
using cust_error::Error;

namespace {

// The listing with `drop` taken out (its first occurrence) and `add`
// appended when missing; nullopt when nothing changes.
std::optional<ListingT> ChangedListing(const ListingT& listing, std::string_view drop,
                                       std::string_view add) {
  auto names = listing ? *listing : std::vector<std::string>();
  bool changed = false;
  if (!drop.empty()) {
    auto it = std::find(names.begin(), names.end(), drop);
    if (it != names.end()) {
      names.erase(it);
      changed = true;
    }
  }
  if (!add.empty() && std::find(names.begin(), names.end(), add) == names.end()) {
    names.emplace_back(add);
    changed = true;
  }
  // With nullopt, CacheT::Update keeps the present vector and does not move the entry to the head.
  // A null listing was treated as empty above.
  if (!changed) return std::nullopt;
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

// The listing with every name of `add` that it lacks appended.
ListingT WithNames(const ListingT& listing, const std::vector<std::string_view>& add) {
  auto names = listing ? *listing : std::vector<std::string>();
  std::unordered_set<std::string_view> held(names.begin(), names.end());
  // The views in held point into the strings of names, so names must not grow during the loop: a
  // reallocation could leave them dangling. Inserting each new name into held also filters
  // duplicates within add.
  std::vector<std::string_view> missing;
  for (std::string_view n : add) {
    if (held.insert(n).second) missing.push_back(n);
  }
  names.insert(names.end(), missing.begin(), missing.end());
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

cust_error::Result<MapPtr> DecodeDocument(const Bytes& raw, const OptionsInstT& options) {
  if (raw.empty()) return EmptyDocument;
  std::span<const uint8_t> plain(raw);
  // Declared outside the branch because plain may view it until Unmarshal has run.
  Bytes opened;
  if (options.Encryption) {
    auto r = DecryptAES(options.SecureKey, raw);
    if (!r.ok()) return r.error();
    opened = std::move(*r);
    plain = opened;
  }
  cross_def::Value v;
  if (Error err = options.GetEncoder().Unmarshal(plain, v)) return err;
  if (v.IsNothing()) return std::make_shared<const cross_def::Map>();
  const MapPtr* m = v.If<MapPtr>();
  if (m == nullptr || *m == nullptr) return Error::Plain("document is not a map");
  return *m;
}

}  // namespace

CobaltineT::CobaltineT(std::string path, std::string name, OptionsT options)
    : path_(std::move(path)), name_(std::move(name)), options_(std::move(options)) {}

// Splits the path at its last slash without touching the disk: "/data/app" gives root "/data" and
// name "app", "/app" gives root "/", and "data/" fails because its name is empty.
cust_error::Result<std::unique_ptr<CobaltineT>> CobaltineT::Open(std::string_view path,
                                                                 OptionsT options) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return IncorrectBaseName;
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return IncorrectBaseName;
  std::string root;
  if (slash == std::string_view::npos) {
    root = ".";  // a bare name is a store in the current folder
  } else if (slash == 0) {
    root = "/";
  } else {
    root = util::CleanPath(path.substr(0, slash));
  }
  return std::unique_ptr<CobaltineT>(
      new CobaltineT(std::move(root), std::string(name), std::move(options)));
}

cust_error::Result<std::string> CobaltineT::CollectionFolder(std::string_view collection) const {
  auto rel = NormalizeCollection(collection);
  if (!rel.ok()) return rel.error();
  return JoinPath(path_, *rel);
}

Error CobaltineT::RM(std::string_view path) {
  std::string_view rel = path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return Error::Plain("invalid collection path", InvalidCollection);
  }
  // Leading slashes are gone by now, so the path counts as relative to the store. The tests must
  // see the cleaned form, where the root itself is "." and a climb such as "a/../../b" shows up as
  // a leading "..".
  const std::string clean = util::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return Error::Plain("remove " + std::string(path) + ": not below the store's root",
                        InvalidCollection);
  }
  const std::string target = JoinPath(path_, clean);
  const size_t slash = target.rfind('/');
  const std::string parent = target.substr(0, slash == 0 ? 1 : slash);
  const std::string_view last = std::string_view(target).substr(slash + 1);

  std::unique_lock<RwLockT> lock(mu_);
  // The match is a plain prefix, so removing grp/a also evicts cached entries of its sibling
  // grp/ab; that costs a reread and no data.
  cache_file_list_.RemoveAllIn(target);
  cache_document_.RemoveAllIn(target);
  // A removed document must leave its folder's listing too.
  cache_file_list_.Update(parent, [&](const ListingT& l) { return ChangedListing(l, last, {}); });
  auto exists = util::IsExistsFile(target);
  if (!exists.ok()) return exists.error();
  // A target that is already absent counts as success.
  if (!*exists) return {};
  if (Error err = RemoveTree(target)) return err;
  return SyncFolder(parent);
}

cust_error::Result<MapPtr> CobaltineT::GetDocument(std::string_view key, std::string_view folder,
                                                   const OptionsInstT& options) {
  if (Error err = CheckKey(key)) return err;
  return ReadDocument(std::string(folder) + "/" + std::string(key), options);
}

// An entry with a null doc holds only the raw bytes left by a write, so the first lookup does not
// count it as a hit. The second lookup, under the lock, can reuse those bytes, or a doc decoded by
// another thread meanwhile, and skip the file.
cust_error::Result<MapPtr> CobaltineT::ReadDocument(const std::string& file,
                                                    const OptionsInstT& options) {
  if (auto hit = cache_document_.Get(file); hit && hit->doc) return hit->doc;
  // Reading and caching under the shared lock: no write can land between
  // them, so the cache never gets bytes older than the file.
  std::shared_lock<RwLockT> lock(mu_);
  std::shared_ptr<const Bytes> raw;
  if (auto hit = cache_document_.Get(file)) {
    if (hit->doc) return hit->doc;
    raw = hit->raw;
  }
  if (!raw) {
    auto bytes = ReadWholeFile(file);
    if (!bytes.ok()) return bytes.error();
    raw = std::make_shared<const Bytes>(std::move(*bytes));
  }
  // The hook runs with mu_ held shared, so it must not wait for a write to this store to finish.
  if (before_cache_hook_) before_cache_hook_(file);
  auto doc = DecodeDocument(*raw, options);
  if (!doc.ok()) return doc.error();
  cache_document_.Put(file, CacheDocItemT{raw, *doc});
  return *doc;
}

cust_error::Result<Bytes> CobaltineT::EncodeDocument(const MapPtr& doc,
                                                     const OptionsInstT& options) const {
  if (!doc) return InvalidDocumentType;
  const EncoderT& enc = options.GetEncoder();
  cross_def::Value v(doc);
  auto bytes = options.Ident ? enc.MarshalIndent(v, "", "  ") : enc.Marshal(v);
  if (!bytes.ok() || !options.Encryption) return bytes;
  return EncryptAES(options.SecureKey, *bytes);
}

Error CobaltineT::PutDocument(std::string_view key, std::string_view folder, const MapPtr& doc,
                              const OptionsInstT& options) {
  if (Error err = CheckKey(key)) return err;
  // Encoding and encryption finish before WriteDocument takes the lock, so other threads are not
  // held up and a failure leaves disk and caches as they were.
  auto bytes = EncodeDocument(doc, options);
  if (!bytes.ok()) return bytes.error();
  return WriteDocument(std::string(folder), key, std::move(*bytes), PlaceT::kReplace);
}

Error CobaltineT::WriteDocument(const std::string& folder, std::string_view name, Bytes bytes,
                                PlaceT place, std::string_view old_name) {
  auto raw = std::make_shared<const Bytes>(std::move(bytes));
  std::unique_lock<RwLockT> lock(mu_);
  if (Error err = WriteFileAtomic(folder, name, *raw, place)) return err;
  // The new file exists from here on, so a failure to remove the old one is remembered and
  // returned at the end; the caches must still follow the disk. An old file that was already
  // missing leaves the listing too.
  Error err;
  std::string_view dropped;
  if (!old_name.empty()) {
    // The new file is in place; only then does the old one go.
    const std::string old_file = folder + "/" + std::string(old_name);
    err = RemoveFile(old_file);
    if (!err || cust_error::Is(err, ErrNotExist)) dropped = old_name;
    cache_document_.Remove(old_file);
  }
  cache_file_list_.Update(folder,
                          [&](const ListingT& l) { return ChangedListing(l, dropped, name); });
  // The null doc defers decoding to the next ReadDocument, which then stores the decoded map
  // beside these bytes.
  cache_document_.Put(folder + "/" + std::string(name), CacheDocItemT{raw, nullptr});
  if (Error sync = SyncFolder(folder); sync && !err) err = sync;
  return err;
}

Error CobaltineT::CreateDocuments(const std::string& folder, std::span<NewFileT> files) {
  std::unique_lock<RwLockT> lock(mu_);
  CreateFiles(folder, files);
  // One failure undoes the batch: if y fails among x, y and z, then x and z are removed again and
  // y's error is returned. With several failures the first in span order is reported.
  Error failed;
  for (const NewFileT& f : files) {
    if (f.err) {
      failed = f.err;
      break;
    }
  }
  std::vector<std::string_view> placed;
  bool changed = false;
  for (NewFileT& f : files) {
    if (f.err) continue;
    // Set even for a file that is then taken back, since the folder was modified and still has to
    // be synced.
    changed = true;
    const std::string file = folder + "/" + f.name;
    // A document that cannot be taken back stays, listed as it is on disk.
    if (failed && !RemoveFile(file)) continue;
    placed.push_back(f.name);
    cache_document_.Put(file,
                        CacheDocItemT{std::make_shared<const Bytes>(std::move(f.bytes)), nullptr});
  }
  if (!changed) return failed;
  if (!placed.empty()) {
    // placed holds views of the names in files, which stay put; only the bytes were moved out
    // above.
    cache_file_list_.Update(folder, [&](const ListingT& l) { return WithNames(l, placed); });
  }
  if (Error sync = SyncFolder(folder); sync && !failed) failed = sync;
  return failed;
}

Error CobaltineT::DeleteDocument(const std::string& folder, std::string_view name, bool& removed) {
  const std::string file = folder + "/" + std::string(name);
  std::unique_lock<RwLockT> lock(mu_);
  removed = false;
  if (Error err = RemoveFile(file)) return err;
  // Set before the sync, so a caller that gets an error with removed true knows that the file is
  // gone and only SyncFolder failed.
  removed = true;
  cache_document_.Remove(file);
  cache_file_list_.Update(folder, [&](const ListingT& l) { return ChangedListing(l, name, {}); });
  return SyncFolder(folder);
}

cust_error::Result<ListingT> CobaltineT::Names(const std::string& folder) {
  if (auto hit = cache_file_list_.Get(folder)) return *hit;
  // Listed and cached under the shared lock, so a removal cannot slip in
  // between and leave its name cached.
  std::shared_lock<RwLockT> lock(mu_);
  // Another thread may have cached this listing while this one waited for the lock.
  if (auto hit = cache_file_list_.Get(folder)) return *hit;
  auto names = ListFolder(folder);
  if (before_cache_hook_) before_cache_hook_(folder);
  if (!names.ok()) return names.error();
  auto listing = std::make_shared<const std::vector<std::string>>(std::move(*names));
  cache_file_list_.Put(folder, listing);
  return ListingT(listing);
}

}  // namespace cobaltine
