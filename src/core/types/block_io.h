// Reads and patches of the info block and block headers straight through a
// base's storage interface. No locks of their own: the FS serialises its
// transfers and callers hold the block-file or block-set lock.
#pragma once

#include <cstdint>
#include <span>

#include "core/base_fs/fs.h"
#include "core/types/block_layout.h"
#include "foundation/cust_error/error.h"

namespace core {

// Reads block 0 of a base with `rows_per_block` rows per block into `*out`.
// A data space shorter than one block gives the storage's end-of-data error;
// an unknown version gives BaseUnknownFormat with `*out` filled all the same.
cust_error::Error ReadInfoBlock(FS& fs, int64_t rows_per_block, InfoBlockT* out);
// The whole block 0 of a new base.
cust_error::Error WriteInfoBlock(FS& fs, const InfoBlockT& info);
// Patch one word of block 0.
cust_error::Error WriteInfoVersion(FS& fs, int64_t v);
cust_error::Error WriteInfoSeriesOffset(FS& fs, int64_t offset);

// Writes the 50 header bytes at `offset`, leaving the payload untouched.
// Offset 0 gives CoreInvalidDataPointer and writes nothing.
cust_error::Error WriteBlockInfo(FS& fs, int64_t offset, const BlockInfoT& h);
// Writes a block image at `offset` (one block, or blocks side by side):
// everything after its first header, then that header. A process killed at
// any byte (the page cache keeps what reached it) leaves the old header
// over bytes it does not count, never a count, bounds or link ahead of the
// rows and blocks they name. Offset 0 gives CoreInvalidDataPointer.
cust_error::Error WriteBlockImage(FS& fs, int64_t offset, std::span<const uint8_t> image);
// Points the block at `predecessor` forward to `next` (its NextBlock word).
// A predecessor of 0 or -1 gives CoreInvalidDataPointer and writes nothing.
cust_error::Error WriteNextLink(FS& fs, int64_t predecessor, int64_t next);

}  // namespace core
