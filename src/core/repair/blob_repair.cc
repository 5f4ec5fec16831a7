// The record structure of one blob series, mended before the full repair
// rebuilds its index entry.

#include <array>
#include <string>
#include <vector>

#include "core/repair/repair.h"
#include "core/types/block_layout.h"
#include "foundation/logger/logger.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

BlockInfoT HeaderOf(const SmallBlockInfoT& b, int64_t id) {
  BlockInfoT h;
  h.PreviewBlock = b.PreviewBlock;
  h.NextBlock = b.NextBlock;
  h.Min = b.Min;
  h.Max = b.Max;
  h.Offset = b.Offset;
  h.Id = id;
  h.Class = b.Class;
  return h;
}

// Whether list[first, end) is one whole record: a head, then its parts
// numbered 2, 3, ... of the same length, as many as the length needs.
// Parts numbered 0 carry nothing and are passed over. `linked`: the parts
// must also be linked to each other and name their head, as a record the
// writer finished is; one a stop cut short before its last write is not.
bool RecordWhole(const std::vector<SmallBlockInfoT>& list, size_t first, size_t end, int64_t room,
                 bool linked) {
  const int64_t len = BlobRecordLength(list[first].Offset);
  const int64_t parts = len == 0 || room <= 0 ? 1 : (len + room - 1) / room;
  int64_t next = 2;
  size_t prev = first;
  for (size_t k = first + 1; k < end; ++k) {
    const uint32_t part = BlobPart(list[k].Offset);
    if (part == 0) continue;
    if (static_cast<int64_t>(part) != next || BlobRecordLength(list[k].Offset) != len) return false;
    if (linked &&
        (list[k].Max != list[first].BlockOffset || list[prev].NextBlock != list[k].BlockOffset)) {
      return false;
    }
    prev = k;
    ++next;
  }
  // A record short of parts would have its reader run on into the next one.
  return next - 1 == parts;
}

}  // namespace

Error Repair::RepairBlobChain(int64_t id, std::vector<SmallBlockInfoT>& list) {
  const int64_t room = static_cast<int64_t>(infoBlock.units) * rowSize;
  const size_t n = list.size();

  // Records in time order: a head and the parts of its time after it. Parts
  // before any head, or of another time than their head, belong to a record
  // whose head is gone; they go with the broken records.
  std::vector<SmallBlockInfoT> seq;
  seq.reserve(n + 1);
  std::vector<size_t> heads;
  std::vector<SmallBlockInfoT> doomed;
  for (size_t i = 0; i < n;) {
    if (BlobPart(list[i].Offset) != 1) {
      doomed.push_back(list[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < n && BlobPart(list[j].Offset) != 1 && list[j].Min == list[i].Min) ++j;
    if (RecordWhole(list, i, j, room, strictRecords)) {
      heads.push_back(seq.size());
      seq.insert(seq.end(), list.begin() + static_cast<std::ptrdiff_t>(i),
                 list.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      doomed.insert(doomed.end(), list.begin() + static_cast<std::ptrdiff_t>(i),
                    list.begin() + static_cast<std::ptrdiff_t>(j));
    }
    i = j;
  }
  // A broken record is freed whole, taken from the sorted list rather than
  // along its links: damaged links could loop or lead into another series.
  for (const SmallBlockInfoT& b : doomed) {
    if (Error err = FreeBlock(b.BlockOffset, HeaderOf(b, id))) return err;
  }
  if (!doomed.empty()) {
    logger::WarningLogger.Println("repair base \"" + base + "\": series", id, "lost", doomed.size(),
                                  "blocks of broken records");
  }

  // A write block added anew is one fault, the links to it included.
  const bool had_write_block = writeBlocks.count(id) != 0;
  if (Error err = AttachBlobWriteBlock(id, seq)) return err;
  const size_t w = seq.size() - 1;  // the write block

  // Fields to change; `strict`: a failed rewrite ends the scan, else it is
  // one more fault found.
  std::vector<char> dirty(seq.size(), 0), strict(seq.size(), 0);
  auto set = [&](size_t k, int64_t SmallBlockInfoT::*field, int64_t v, bool hard) {
    if (seq[k].*field == v) return false;
    seq[k].*field = v;
    dirty[k] = 1;
    if (hard) strict[k] = 1;
    return true;
  };
  auto fault = [&] {
    ++errCount;
    ++repairCount;
  };
  for (size_t r = 0; r < heads.size(); ++r) {
    const size_t hk = heads[r];
    const size_t end = r + 1 < heads.size() ? heads[r + 1] : w;
    const size_t last = end - 1;
    const int64_t after = seq[end].BlockOffset;
    if (r == 0) set(hk, &SmallBlockInfoT::PreviewBlock, kNoBlock, true);
    for (size_t k = hk + 1; k < end; ++k) {
      if (seq[k].Offset != 0 && set(k, &SmallBlockInfoT::Max, seq[hk].BlockOffset, false)) {
        fault();
      }
    }
    if (r + 1 < heads.size()) {
      if (set(hk, &SmallBlockInfoT::Max, after, true)) fault();
      set(last, &SmallBlockInfoT::NextBlock, after, true);
    } else {
      // The newest record leads to the write block, in its head's Max and
      // its last part's NextBlock.
      const bool head_moved = set(hk, &SmallBlockInfoT::Max, after, false);
      const bool link_moved = set(last, &SmallBlockInfoT::NextBlock, after, false);
      if ((head_moved || link_moved) && had_write_block) fault();
    }
    set(end, &SmallBlockInfoT::PreviewBlock, seq[last].BlockOffset, true);
  }

  for (size_t k = 0; k < seq.size(); ++k) {
    if (!dirty[k]) continue;
    std::array<uint8_t, blockInfoSize> raw{};
    if (Error err = scanFs->ReadAt(raw, seq[k].BlockOffset)) {
      SendEvent(err);
      return err;
    }
    BlockInfoT h = DecodeBlockInfo(raw);
    h.PreviewBlock = seq[k].PreviewBlock;
    h.NextBlock = seq[k].NextBlock;
    h.Max = seq[k].Max;
    if (Error err = WriteInfoBlock(seq[k].BlockOffset, h)) {
      if (strict[k]) return err;
      ++errCount;
    }
  }
  list = std::move(seq);
  return {};
}

Error Repair::AttachBlobWriteBlock(int64_t id, std::vector<SmallBlockInfoT>& list) {
  std::vector<SmallBlockInfoT> cands;
  if (auto it = writeBlocks.find(id); it != writeBlocks.end()) {
    cands = std::move(it->second);
    writeBlocks.erase(it);
  }
  const SmallBlockInfoT* tail = list.empty() ? nullptr : &list.back();
  size_t pick = kNone;
  for (size_t k = 0; tail != nullptr && pick == kNone && k < cands.size(); ++k) {
    if (cands[k].BlockOffset == tail->NextBlock) pick = k;
  }
  for (size_t k = 0; tail != nullptr && pick == kNone && k < cands.size(); ++k) {
    if (cands[k].PreviewBlock == tail->BlockOffset) pick = k;
  }
  if (pick == kNone && !cands.empty()) pick = 0;
  for (size_t k = 0; k < cands.size(); ++k) {
    if (k == pick) continue;
    if (Error err = FreeBlock(cands[k].BlockOffset, HeaderOf(cands[k], id))) return err;
  }

  SmallBlockInfoT want;
  want.Offset = 0;
  want.Min = kEmptyMin;
  want.Max = kEmptyMax;
  want.NextBlock = kNoBlock;
  want.PreviewBlock = tail != nullptr ? tail->BlockOffset : kNoBlock;
  want.Class = kClassBlob;
  if (pick != kNone) {
    want.BlockOffset = cands[pick].BlockOffset;
    if (!(cands[pick] == want)) {
      if (Error err = WriteInfoBlock(want.BlockOffset, HeaderOf(want, id))) return err;
    }
    list.push_back(want);
    return {};
  }

  // No write block survived: without one the next opening would write the
  // next record over the newest one. Reuse a freed block, else grow.
  const int64_t bs = BlockSize(static_cast<int64_t>(infoBlock.units));
  int64_t place = 0;
  if (scanFree->Check()) {
    Result<int64_t> got = scanFree->Get();
    if (!got.ok()) return got.error();
    place = *got;
  } else {
    Result<int64_t> end = scanFs->Stat();
    if (!end.ok()) return end.error();
    place = (*end + bs - 1) / bs * bs;
  }
  want.BlockOffset = place;
  std::vector<uint8_t> image(static_cast<size_t>(bs), 0);
  EncodeBlockInfo(HeaderOf(want, id), image);
  if (Error err = scanFs->WriteAt(image, place)) return err;
  ++errCount;
  ++repairCount;
  logger::WarningLogger.Println("repair base \"" + base + "\": series", id,
                                "had no write block; one added at", place);
  list.push_back(want);
  return {};
}

}  // namespace core
