// Relinking a blob chain around a record that is being freed. The link past a
// record lives in three places (the disk header, the cached block or write
// block, and the index-item cache summary) and all of them move together, so
// that no later walk follows a link into a freed block.
#pragma once

#include <cstdint>

#include "core/block_cache/block_store.h"
#include "core/block_cache/row_block.h"
#include "foundation/cust_error/result.h"

namespace core {

// The record headed at `head` leaves the chain between `prev` (last part of the
// previous record, -1 when none) and `succ` (head of the next record, -1 when
// none). Points prev's NextBlock and the previous record's head `Max` at succ,
// and succ's PreviewBlock at prev. Returns succ (-1 when none). A link of 0
// gives CoreInvalidDataPointer before anything is written.
cust_error::Result<int64_t> UnlinkBlobRecord(BlockStoreT& store, const RowBlockPtr& write_block,
                                             int64_t prev, int64_t head, int64_t succ);

}  // namespace core
