// search_collection: the k nearest neighbours of a query among a collection's live records,
// committed and buffered, best first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "search/filter.hpp"
#include "search/top_k.hpp"

namespace tornquil {

class Collection;

// The road of one search: the query's length is checked against the collection's
// dimensions (DimensionMismatch), the index is refreshed, the query is prepared for the
// metric, the write buffer is scored as it stands, the committed records are scored, and
// the two lists are merged: a stable sort by score keeps committed hits ahead of buffered
// hits of the same score, and the first k are returned. Each id is returned once, as its
// newest copy: only the newest buffered copy of an id is scored, and a committed hit whose
// id has a buffered copy is dropped; the committed road is asked for k plus the number of
// buffered ids (b), so that the drop never leaves fewer than k. Committed hits come from the
// exact scan, or, for a collection with graph parameters and an index, from the graph: k + b
// candidates without a filter; with a filter (an empty one too) min(4 x (k + b), node count)
// candidates, of which the first k + b that pass are kept. k = 0 gives no hits and reads
// nothing once the refresh is done.
//
// One moment: the read transaction of the committed records is begun while the write
// buffer's mutex is held, so the buffer and the table searched are those that stood together.
// Vector slots are not versioned, so once the search holds the `vectors` lock it checks that
// no commit came since that moment: a commit may have given up a slot that a record of the
// moment names (a slot is given up only after the commit that stops naming it, under the
// `vectors` lock for writing), and another record may have taken it. On the graph's road it
// also checks that the index holds every record of the moment (no commit marked it since the
// last refresh). If either fails, the search refreshes the index and takes a new moment, up
// to kSearchMomentAttempts in all. The last attempt holds the collection's commit_gate for
// reading from before its refresh until its committed road ends, so no commit can come: its
// moment is searched whole, and the index it refreshed holds every record of that moment.
// Writers wait for that one attempt at most, and only for a search whose moments commits
// overtook kSearchMomentAttempts - 1 times.
//
// CollectionNotFound for a dropped collection. Errors: those of the refresh, of the read
// transactions, of the committed scan and of the graph's record lookups. Takes the
// collection's locks itself (on the last attempt commit_gate for reading first; `pending`
// alone, then `hnsw` for reading and inside it `vectors` for reading around the committed
// road); the caller holds none.
Result<std::vector<SearchHit>> search_collection(Collection& c, std::span<const float> query,
                                                 uint64_t k,
                                                 const std::optional<MetadataFilter>& filter);

// Moments a search takes at most; the last one is kept from commits until it is searched.
constexpr int kSearchMomentAttempts = 4;

// The steps of one attempt at which a test hook runs.
enum class SearchStep {
  AttemptBegun,  // nothing held (on the last attempt, before commit_gate is taken)
  MomentTaken,   // the moment's read transaction begun and the buffer looked at
  IndexHeld,     // the `hnsw` lock held for reading
  VectorsHeld,   // the `vectors` lock held too, the moment found current; before the road
};

// Test hooks of the search. While set, every search calls them; nullptr restores none. On
// the last attempt every step but AttemptBegun runs with commit_gate held for reading.
struct SearchTestHooks {
  // Runs at each step of each attempt; `attempt` counts the moments from 0.
  void (*at_step)(void* arg, int attempt, SearchStep step) = nullptr;
  void* arg = nullptr;
};
void TEST_set_search_hooks(const SearchTestHooks* hooks);

}  // namespace tornquil
