// FileFS: the whole data space of a base in one file, base path + ".db";
// also a side file of a base of either disk kind (BaseInterface::Ext).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/base_fs/fs.h"
#include "core/base_fs/mapped_writes.h"

namespace core {

// Transfers are positioned, so concurrent ones need no lock of their own; the
// engine does not race Init or Close with I/O. Writes over bytes the file
// already holds are stored through its mappings (MappedWritesT).
class FileFS final : public FS {
 public:
  FileFS() = default;
  ~FileFS() override;
  FileFS(const FileFS&) = delete;
  FileFS& operator=(const FileFS&) = delete;

  cust_error::Error Close() override;
  uint64_t Free() override;
  // Opens the ".db" file (or the side file), creating it (0644) when missing.
  cust_error::Error Init(const BaseInterface& bi) override;
  cust_error::Error ReadAt(std::span<uint8_t> buf, int64_t pos, size_t* n = nullptr) override;
  cust_error::Error Remove() override;
  cust_error::Result<int64_t> Seek(int64_t offset, int whence) override;
  cust_error::Result<int64_t> Stat() override;
  cust_error::Error Truncate(int64_t size) override;
  cust_error::Error Grow(int64_t size) override;
  cust_error::Error WriteAt(std::span<const uint8_t> buf, int64_t pos,
                            size_t* n = nullptr) override;
  cust_error::Error Sync() override;
  void Prefault(int64_t pos, size_t len) override;

  const std::string& FileName() const { return file_name_; }

 private:
  std::string folder_;
  std::string file_name_;
  int fd_ = -1;
  std::unique_ptr<MappedWritesT> mapped_;
  bool closed_ = false;
  bool dir_dirty_ = false;          // the file was created and its name not yet synced
  std::atomic<bool> dirty_{false};  // written since the last sync
  std::atomic<bool> whole_grow_{false};  // the file system takes no space ahead
  std::atomic<int64_t> taken_{0};        // space known taken ahead (file_io::GrowTo)
};

}  // namespace core
