// The search of a collection: the moment it searches, its roads to the committed hits and
// the merge with the buffered ones.
#include "collection/search.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "collection/collection.hpp"
#include "collection/index_refresh.hpp"
#include "collection/vector_check.hpp"
#include "search/distance.hpp"
#include "search/exact.hpp"
#include "search/hnsw/query.hpp"
#include "storage/records.hpp"

namespace tornquil {

namespace {

std::atomic<const SearchTestHooks*> g_test_hooks{nullptr};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// What a search takes from one moment: the committed records as a read transaction begun
// then shows them, and from the write buffer as it stood then (the records in flight,
// buffered ahead of the rest, included) the best hits among the newest copy of each
// buffered id, or those copies themselves to be scored later, and every buffered id, whose
// committed record that copy hides.
struct Moment {
  std::optional<ReadTxn> txn;
  std::vector<SearchHit> hits;        // best first, at most k
  std::vector<PendingRecord> copies;  // from 500 buffered records on, instead of hits
  std::vector<std::string> ids;       // ascending, each once
};

// `hits` followed by `more`, stably sorted best first and cut to k: hits stay ahead of
// those of `more` with the same score.
void merge_hits(std::vector<SearchHit>& hits, std::vector<SearchHit>&& more, Metric metric,
                uint64_t k) {
  hits.reserve(hits.size() + more.size());
  for (SearchHit& h : more) hits.push_back(std::move(h));
  if (hits.size() >= 2) {
    if (metric == Metric::L2) {
      sort_hits_ascending(hits);
    } else {
      sort_hits_descending(hits);
    }
  }
  if (hits.size() > k) hits.resize(static_cast<size_t>(k));
}

// The hits among `hits` that are newest copies (their slots in `newest_slots`, ascending):
// a buffered copy has a slot of its own, so its slot names it.
void keep_newest(std::vector<SearchHit>& hits, const std::vector<uint64_t>& newest_slots) {
  std::erase_if(hits, [&newest_slots](const SearchHit& h) {
    return !std::binary_search(newest_slots.begin(), newest_slots.end(), h.slot);
  });
}

// Begins the read transaction and looks at the buffer under the buffer's mutex: no record
// buffered now is in a commit the transaction shows, and of the records in flight it shows
// all or none, so each buffered copy hides what the table holds of its id either way.
// Below the parallel threshold the records are scored in place under the mutex, which
// spares copying every buffered vector: every copy is scored, and enough hits are kept (k
// plus the number of older copies) that dropping the older copies' hits leaves the best k
// of the newest copies. A larger buffer has its newest copies copied, so that the worker
// pool never runs while the mutex is held. Errors: Transaction.
Result<Moment> take_moment(Collection& c, std::span<const float> query, uint64_t k,
                           const std::optional<MetadataFilter>& filter) {
  const Metric metric = c.config.metric;
  Moment out;
  {
    std::lock_guard lk(c.pending_lock);
    TQ_ASSIGN(ReadTxn txn, begin_read_txn(*c.meta));
    out.txn.emplace(std::move(txn));
    const size_t n = c.in_flight.size() + c.pending.size();
    if (n == 0) return out;
    const std::vector<PendingRecord>* lists[] = {&c.in_flight, &c.pending};
    const std::vector<bool> newest = newest_copies(lists);
    out.ids.reserve(n);
    std::vector<uint64_t> newest_slots;
    size_t i = 0;
    for (const std::vector<PendingRecord>* list : lists) {
      for (const PendingRecord& p : *list) {
        if (newest[i++]) {
          out.ids.push_back(p.record.id);
          newest_slots.push_back(p.record.slot);
        }
      }
    }
    if (n < kParallelScanThreshold) {
      const uint64_t wide = saturating_add(k, n - out.ids.size());
      out.hits = scan_write_buffer(c.in_flight, metric, query, wide, filter);
      merge_hits(out.hits, scan_write_buffer(c.pending, metric, query, wide, filter), metric, wide);
      std::sort(newest_slots.begin(), newest_slots.end());
      keep_newest(out.hits, newest_slots);
      if (out.hits.size() > k) out.hits.resize(static_cast<size_t>(k));
    } else {
      out.copies.reserve(out.ids.size());
      i = 0;
      for (const std::vector<PendingRecord>* list : lists) {
        for (const PendingRecord& p : *list) {
          if (newest[i++]) out.copies.push_back(p);
        }
      }
    }
  }
  std::sort(out.ids.begin(), out.ids.end());
  return out;
}

// How many candidates the graph is asked for. Without a filter, k. With one (an empty
// filter too) 4 x k, so that the filter has more to choose from, but never more than the
// graph holds; 4 x k saturates rather than wrapping for a huge k.
uint64_t hnsw_candidate_count(const HnswIndex& index, uint64_t k, bool filtered) {
  if (!filtered) return k;
  const uint64_t wide =
      k > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max() : 4 * k;
  return std::min<uint64_t>(wide, index_node_count(index));
}

// The graph's road, for a collection with a loaded index; records are looked up in `txn`.
// With a filter, the graph's candidates are filtered in their order until k pass; no second
// walk looks for more, so fewer than k can come back. The caller holds the `hnsw` and
// `vectors` locks for reading.
Result<std::vector<SearchHit>> hnsw_candidates(Collection& c, ReadTxn& txn,
                                               std::span<const float> query, uint64_t k,
                                               const std::optional<MetadataFilter>& filter) {
  const HnswIndex& index = *c.hnsw;
  const uint64_t count = hnsw_candidate_count(index, k, filter.has_value());
  TQ_ASSIGN(std::vector<SearchHit> hits, hnsw_search(index, query, count, c.slots.vectors, txn));
  if (!filter) return hits;
  size_t kept = 0;
  for (SearchHit& h : hits) {
    if (kept >= k) break;
    if (!matches_filter(*filter, h.metadata)) continue;
    if (&hits[kept] != &h) hits[kept] = std::move(h);
    ++kept;
  }
  hits.resize(kept);
  return hits;
}

void at_step(const SearchTestHooks* hooks, int attempt, SearchStep step) {
  if (hooks != nullptr && hooks->at_step != nullptr) hooks->at_step(hooks->arg, attempt, step);
}

// The committed hits of the moment whose transaction is `txn`, or nullopt when a commit has
// come since: the caller then takes a new moment. With `gated` the caller holds commit_gate
// for reading, so no commit can have come. The caller holds the `hnsw` lock for reading; the
// `vectors` lock is taken here.
Result<std::optional<std::vector<SearchHit>>> committed_hits(
    Collection& c, ReadTxn& txn, std::span<const float> query, uint64_t k,
    const std::optional<MetadataFilter>& filter, bool gated, const SearchTestHooks* hooks,
    int attempt) {
  std::shared_lock vectors_lock(c.slots.vectors_lock);
  if (!gated) {
    // A record that the moment stores unchanged under a snapshot begun now names a slot
    // that no release can touch while the lock is held; one that a commit since changed
    // may name a slot that holds another record's vector by now.
    TQ_ASSIGN(ReadTxn now, begin_read_txn(*c.meta));
    if (now.snapshot_id() != txn.snapshot_id()) return std::nullopt;
    // Nor may the graph lag the moment: a commit that made records live marked the index
    // (under commit_gate, before it committed), and the refresh that clears the mark reads a
    // snapshot that holds them and is done by the time the `hnsw` lock is ours.
    if (c.config.hnsw && c.hnsw && c.needs_rebuild.load()) return std::nullopt;
  }
  at_step(hooks, attempt, SearchStep::VectorsHeld);
  if (c.config.hnsw && c.hnsw) return hnsw_candidates(c, txn, query, k, filter);
  return scan_committed(*c.meta, txn, c.slots.vectors, c.config.metric, query, k, filter,
                        &c.scan_bounds, &c.scan_columns);
}

// Drops the committed hits whose id has a buffered copy: that copy is the record, and a
// flush that was committing when the moment was taken may have put its records in both.
void drop_hidden(std::vector<SearchHit>& hits, const std::vector<std::string>& buffered_ids) {
  if (buffered_ids.empty()) return;
  std::erase_if(hits, [&buffered_ids](const SearchHit& h) {
    return std::binary_search(buffered_ids.begin(), buffered_ids.end(), h.id);
  });
}

}  // namespace

Result<std::vector<SearchHit>> search_collection(Collection& c, std::span<const float> raw,
                                                 uint64_t k,
                                                 const std::optional<MetadataFilter>& filter) {
  TQ_TRY(check_dimensions(c.config.dimensions, raw.size()));
  TQ_TRY(check_query_vector(raw));
  TQ_TRY(refresh_index(c));
  const std::vector<float> query = prepare_vector(c.config.metric, raw);

  TQ_TRY(check_not_dropped(c));
  if (k == 0) return std::vector<SearchHit>{};

  const SearchTestHooks* const hooks = g_test_hooks.load(std::memory_order_acquire);
  for (int attempt = 0;; ++attempt) {
    at_step(hooks, attempt, SearchStep::AttemptBegun);
    // The last attempt keeps commits out from before its refresh until its committed road
    // ends, so that its moment is still the newest when it reads the slots: the records it
    // scores hold their own vectors, and the index it refreshed holds them all.
    const bool last = attempt + 1 >= kSearchMomentAttempts;
    std::optional<std::shared_lock<platform::RwLock>> gate;
    if (last) gate.emplace(c.commit_gate);
    // A new moment after commits: the index takes in what they committed first.
    if (attempt > 0 || last) TQ_TRY(refresh_index(c, last));
    TQ_ASSIGN(Moment moment, take_moment(c, query, k, filter));
    at_step(hooks, attempt, SearchStep::MomentTaken);
    // Each buffered id can hide one committed hit, so the committed road is asked for as
    // many more as there are buffered ids.
    const uint64_t wanted = saturating_add(k, moment.ids.size());
    std::optional<std::vector<SearchHit>> committed;
    {
      std::shared_lock index_lock(c.hnsw_lock);
      at_step(hooks, attempt, SearchStep::IndexHeld);
      TQ_ASSIGN(committed,
                committed_hits(c, *moment.txn, query, wanted, filter, last, hooks, attempt));
    }
    gate.reset();
    if (!committed) continue;
    moment.txn.reset();
    std::vector<SearchHit> hits = std::move(*committed);
    if (moment.ids.empty()) return hits;
    if (!moment.copies.empty()) {
      moment.hits = scan_write_buffer(moment.copies, c.config.metric, query, k, filter);
    }
    drop_hidden(hits, moment.ids);
    // Committed hits stay ahead of buffered hits with the same score.
    merge_hits(hits, std::move(moment.hits), c.config.metric, k);
    return hits;
  }
}

void TEST_set_search_hooks(const SearchTestHooks* hooks) {
  g_test_hooks.store(hooks, std::memory_order_release);
}

}  // namespace tornquil
