// refresh_index: brings a collection's HNSW index up to date with its committed live
// records before a search or inside a sync, either by adding the records the graph lacks
// or by building the whole graph again.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "search/hnsw/rebuild.hpp"
#include "storage/kv_store.hpp"

namespace tornquil {

class Collection;

// Does nothing for a collection without HNSW parameters or whose index is not marked as
// lagging (needs_rebuild). Otherwise, holding the `hnsw` lock for writing throughout, it
// clears the mark, reads the live records and either adds the missing ones to the index
// (when there is an index of at least one node and more live records than nodes), keeps
// the index as it is (when it has one node per live record and indexes every one), or
// builds a new index from all of them, which replaces the old one only once complete. The
// mark is cleared and the snapshot of the live records begun while commit_gate is held for
// reading (by the caller when `holds_gate`, else here, before the `hnsw` lock): a commit that
// makes records live marks the index under the gate before it commits, so it either is in
// the snapshot or leaves the mark set for the next refresh. Errors (Transaction, Database,
// Serialization from reading the records) leave the old index as it was and the mark set.
// The caller holds no lock of the collection, but commit_gate for reading when `holds_gate`.
Result<void> refresh_index(Collection& c, bool holds_gate = false);

// The live committed records in key order, in a read transaction of their own, or in `txn`.
// A missing table gives an empty list.
Result<std::vector<LiveEntry>> read_live_entries(Collection& c);
Result<std::vector<LiveEntry>> read_live_entries(ReadTxn& txn);

// The incremental road: adds to the present index the live entries its graph does not
// index (`live` keeps only those), holding the `vectors` lock for reading while they are
// inserted. Nothing can fail. The caller holds the `hnsw` lock for writing and has checked
// that an index is present.
void refresh_incremental(Collection& c, std::vector<LiveEntry>& live);

// Called by every full rebuild just before and just after its second read of the live
// records (the latter only when the read succeeded), with the `hnsw` and `vectors` locks
// held. nullptr (the default) for none; either pointer may be null.
struct RefreshTestHooks {
  void (*before_second_read)(Collection&) = nullptr;
  void (*after_second_read)(Collection&) = nullptr;
};
void TEST_set_refresh_hooks(const RefreshTestHooks* hooks);

}  // namespace tornquil
