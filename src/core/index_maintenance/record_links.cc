#include "core/index_maintenance/record_links.h"

#include "core/types/block_layout.h"
#include "foundation/cust_error/errors.h"

namespace core {

cust_error::Result<int64_t> UnlinkBlobRecord(BlockStoreT& store, const RowBlockPtr& write_block,
                                             int64_t prev, int64_t head, int64_t succ) {
  if (prev == 0 || succ == 0) return cust_error::CoreInvalidDataPointer;

  // Every block is fetched through the store before the first write, so a
  // failed read changes nothing; each header is then patched in the object
  // the store hands out (cached copy or write block) and written from it,
  // which also refreshes the index-item cache.
  RowBlockPtr p, prev_head, s;
  if (prev != kNoBlock) {
    auto r = store.GetBlockInfoByOffset(prev, write_block);
    if (!r.ok()) return r.error();
    p = *r;
    if (p->Max != head) {
      // p is a later part: its Max is the previous record's head.
      if (p->Max == 0 || p->Max == kNoBlock) return cust_error::CoreInvalidDataPointer;
      auto h = store.GetBlockInfoByOffset(p->Max, write_block);
      if (!h.ok()) return h.error();
      prev_head = *h;
    }
  }
  if (succ != kNoBlock) {
    auto r = store.GetBlockInfoByOffset(succ, write_block);
    if (!r.ok()) return r.error();
    s = *r;
  }

  if (p) {
    if (prev_head) {
      prev_head->Max = succ;
      if (cust_error::Error err = store.WriteBlockInfo(*prev_head)) return err;
    } else {
      p->Max = succ;
    }
    p->NextBlock = succ;
    if (cust_error::Error err = store.WriteBlockInfo(*p)) return err;
  }
  if (!s) return kNoBlock;
  s->PreviewBlock = prev;
  if (cust_error::Error err = store.WriteBlockInfo(*s)) return err;
  return succ;
}

}  // namespace core
