// CobaltineT: the embedded store of configuration documents. A store is one
// root folder; a collection is a folder below it ("bases", "grp/b1/.g7"); a
// document is one file in its collection folder, named by its key and holding
// one map encoded as JSON or MessagePack, optionally sealed (crypt.h). The
// folders and files are the whole store: no index, no journal.
//
// Every write goes to a temporary file ("__$t_." + key), is fsynced and
// renamed into place, so a crash leaves the old document or the new one.
// Temporary names are never listed and never accepted as keys.
//
// Two caches sit in front of the disk: the listing of each collection folder
// and the content of each document file. Documents are shared as immutable
// maps (MapPtr): a select hands out the cached map itself, and writers always
// build a new one.
//
// Concurrency: any number of threads may use one store. The store's
// reader-writer lock is held exclusively by every change of a file and of
// the caches that mirror it (write, rename, removal, RM), and shared while a
// file is read or listed and its content is put into a cache, so a cache
// never keeps content older than the disk. Lock order: the store's lock, then
// a cache's mutex. No lock spans a whole request, and triggers run with no
// lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cobaltine/cache.h"
#include "cobaltine/cust_error/prj_error.h"
#include "cobaltine/insert.h"
#include "cobaltine/options.h"
#include "cobaltine/remove.h"
#include "cobaltine/select.h"
#include "cobaltine/structs/record_map.h"
#include "cobaltine/update.h"
#include "cobaltine/util/file_io.h"
#include "cobaltine/util/rw_lock.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/result.h"

namespace cobaltine {

// The value of a document cache entry: the file's bytes as last read or
// written (sealed when the collection is), and the decoded map, which is
// null when the entry was made by a write.
struct CacheDocItemT {
  std::shared_ptr<const cross_def::Bytes> raw;
  cross_def::MapPtr doc;
};

// A collection listing: document names, never changed once cached.
using ListingT = std::shared_ptr<const std::vector<std::string>>;

class CobaltineT {
 public:
  // `path` names the store by its last element; the root folder is the part
  // before the last "/" (the current folder when there is none). An empty
  // path, a path ending in "/" or holding NUL fails with IncorrectBaseName.
  // Nothing on disk is touched.
  static cust_error::Result<std::unique_ptr<CobaltineT>> Open(std::string_view path,
                                                              OptionsT options);

  CobaltineT(const CobaltineT&) = delete;
  CobaltineT& operator=(const CobaltineT&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Name() const { return name_; }
  const OptionsT& Options() const { return options_; }

  InsertT NewInsert() { return InsertT(this); }
  SelectT NewSelect() { return SelectT(this); }
  UpdateT NewUpdate() { return UpdateT(this); }
  RemoveT NewRemove() { return RemoveT(this); }

  // Removes a collection folder or a document file with everything below
  // it, and drops the cache entries below it. The path is cleaned first; a
  // target that is not strictly below the root is refused (InvalidCollection).
  // A missing target is no error.
  cust_error::Error RM(std::string_view path);

  // The folder of a collection: root, "/" and the collection path without
  // its leading and trailing "/". Refuses paths that InvalidCollection names.
  cust_error::Result<std::string> CollectionFolder(std::string_view collection) const;

  // Reads one document of `folder` (a CollectionFolder result). The map is
  // shared with the cache and every other reader: never change it.
  cust_error::Result<cross_def::MapPtr> GetDocument(std::string_view key, std::string_view folder,
                                                    const OptionsInstT& options);

  // Writes one document into an existing folder, replacing one under the
  // key. A record is keyed by its encoder's tag name.
  cust_error::Error PutDocument(std::string_view key, std::string_view folder,
                                const cross_def::MapPtr& doc, const OptionsInstT& options);
  template <Record R>
  cust_error::Error PutDocument(std::string_view key, std::string_view folder, const R& rec,
                                const OptionsInstT& options) {
    auto doc =
        std::make_shared<const cross_def::Map>(Map(rec, options.GetEncoder().RecordTagName()));
    return PutDocument(key, folder, doc, options);
  }

  // The caches, for inspection.
  CacheT<ListingT>& CacheFileList() { return cache_file_list_; }
  CacheT<CacheDocItemT>& CacheDocument() { return cache_document_; }

  // Test seam: called on the reading thread after a document file or a
  // folder has been read and before what was read enters a cache. Set it
  // before the store is shared between threads.
  void SetBeforeCacheHookForTest(std::function<void(const std::string& path)> hook) {
    before_cache_hook_ = std::move(hook);
  }

 private:
  friend class InsertT;
  friend class SelectT;
  friend class UpdateT;
  friend class RemoveT;

  CobaltineT(std::string path, std::string name, OptionsT options);

  // Document names of a folder: the cached listing, else the folder read and
  // cached under the shared lock.
  cust_error::Result<ListingT> Names(const std::string& folder);

  // The document at `file` (folder + "/" + name), from the cache or the disk.
  cust_error::Result<cross_def::MapPtr> ReadDocument(const std::string& file,
                                                     const OptionsInstT& options);

  // Encodes and seals a document as its collection stores it.
  cust_error::Result<cross_def::Bytes> EncodeDocument(const cross_def::MapPtr& doc,
                                                      const OptionsInstT& options) const;

  // Writes encoded bytes under `name`: replacing (kReplace) or only into a
  // free name (kCreate, ErrExist otherwise). With `old_name` set the document
  // moves: the new file is in place before the old one goes.
  cust_error::Error WriteDocument(const std::string& folder, std::string_view name,
                                  cross_def::Bytes bytes, PlaceT place,
                                  std::string_view old_name = {});

  // Creates new documents (free names only) under one hold of the lock and
  // with one sync of the folder, all or none: when one fails, those written
  // are removed again. The first failure in order is returned.
  cust_error::Error CreateDocuments(const std::string& folder, std::span<NewFileT> files);

  // Deletes one document file and its cache entries; `removed` tells whether
  // the file is gone even when the error comes from syncing the folder.
  cust_error::Error DeleteDocument(const std::string& folder, std::string_view name, bool& removed);

  const std::string path_;
  const std::string name_;
  const OptionsT options_;
  RwLockT mu_;  // see the lock order above
  CacheT<ListingT> cache_file_list_{kCacheSize};
  CacheT<CacheDocItemT> cache_document_{kCacheSize};
  std::function<void(const std::string&)> before_cache_hook_;
};

}  // namespace cobaltine
