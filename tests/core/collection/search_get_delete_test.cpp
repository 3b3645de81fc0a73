// The collection layer's record operations as the binding calls them: search (its dimension
// check, the merge of committed and buffered hits, the road of a collection with graph
// parameters, the one moment it searches while others write), get by id and delete by id.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/get.hpp"
#include "collection/search.hpp"
#include "collection_fixture.hpp"
#include "search/distance.hpp"
#include "search/exact.hpp"

namespace tornquil::testing {
namespace {

using SearchGetDeleteTest = CollectionTest;
// With the clock held still, records stay buffered until a flush or the hundredth add.
using BufferedSearchTest = ManualClockTest;

constexpr uint64_t kDims = 4;

std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(h.id);
  return out;
}

JsonValue meta_of(const std::string& text) { return parse_metadata_text(text); }

TEST_F(BufferedSearchTest, SearchMergesCommittedAheadOfBufferedAtEqualScoresAndCutsToK) {
  auto c = open(make_config(kDims, Metric::L2));
  ASSERT_TRUE(c);
  const std::vector<float> v = vec(kDims, 1), far = vec(kDims, 9);
  for (const char* id : {"c1", "c2"}) {
    ASSERT_TRUE(add_record(*c, v, JsonValue(), std::string(id), std::nullopt));
  }
  ASSERT_TRUE(add_record(*c, far, JsonValue(), std::string("c3"), std::nullopt));
  ASSERT_TRUE(flush_pending(*c));
  for (const char* id : {"b1", "b2"}) {
    ASSERT_TRUE(add_record(*c, v, JsonValue(), std::string(id), std::nullopt));
  }
  ASSERT_EQ(buffered(*c), 2u);

  struct Case {
    uint64_t k;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"c1"}},
      {3, {"c1", "c2", "b1"}},
      {10, {"c1", "c2", "b1", "b2", "c3"}},
  };
  for (const Case& tc : cases) {
    auto hits = search_collection(*c, v, tc.k, std::nullopt);
    ASSERT_TRUE(hits) << hits.error().render();
    EXPECT_EQ(ids_of(*hits), tc.ids) << "k = " << tc.k;
  }
}

TEST_F(SearchGetDeleteTest, SearchRefusesAQueryOfAnotherLengthBeforeAnythingElse) {
  auto c = open(make_config(kDims));
  ASSERT_TRUE(c);
  add(*c, 1);
  auto hits = search_collection(*c, vec(kDims + 1, 1), 5, std::nullopt);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().render(), "Dimension mismatch: expected 4, got 5");
}

TEST_F(SearchGetDeleteTest, AFilteredSearchKeepsOnlyMatchingRecordsOfBothSides) {
  auto c = open(make_config(kDims, Metric::Cosine));
  ASSERT_TRUE(c);
  ASSERT_TRUE(add_record(*c, vec(kDims, 1), meta_of(R"({"t":"a"})"), std::string("ca"), {}));
  ASSERT_TRUE(add_record(*c, vec(kDims, 1), meta_of(R"({"t":"b"})"), std::string("cb"), {}));
  ASSERT_TRUE(flush_pending(*c));
  ASSERT_TRUE(add_record(*c, vec(kDims, 1), meta_of(R"({"t":"a"})"), std::string("ba"), {}));
  ASSERT_TRUE(add_record(*c, vec(kDims, 1), meta_of(R"({"t":"b"})"), std::string("bb"), {}));
  const MetadataFilter filter = parse_where_filter(meta_of(R"({"t":"a"})"));
  auto hits = search_collection(*c, vec(kDims, 1), 10, filter);
  ASSERT_TRUE(hits) << hits.error().render();
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"ca", "ba"}));
}

TEST_F(SearchGetDeleteTest, ACollectionWithGraphParametersGetsTheExactHits) {
  // On a graph of 30 nodes a beam of 16 reaches the true neighbours: the graph's road must
  // give exactly what the scan of the committed records gives.
  auto c = open(make_config(kDims, Metric::Dot, small_hnsw()));
  ASSERT_TRUE(c);
  for (uint64_t i = 0; i < 30; ++i) add(*c, i);
  ASSERT_TRUE(flush_pending(*c));
  const std::vector<float> q = vec(kDims, 7);
  auto hits = search_collection(*c, q, 5, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().render();
  std::shared_lock lk(c->slots.vectors_lock);
  auto scan = scan_committed(*c->meta, c->slots.vectors, Metric::Dot, q, 5, std::nullopt);
  ASSERT_TRUE(scan);
  EXPECT_EQ(ids_of(*hits), ids_of(*scan));
}

// Holds searches between their look at the write buffer and their committed scan: the
// first `held` looks wait, on the search's thread, until the test releases them.
class SearchPause {
 public:
  explicit SearchPause(int held) : held_(held) {
    hooks_.at_step = &SearchPause::on_step;
    hooks_.arg = this;
    TEST_set_search_hooks(&hooks_);
  }
  ~SearchPause() { TEST_set_search_hooks(nullptr); }

  // Waits until a search is held; false when none comes (a guard against a hang only).
  bool wait_until_held() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [this] { return holding_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    holding_ = false;
    released_ = true;
    cv_.notify_all();
  }
  int looks() {
    std::lock_guard lk(mu_);
    return looks_;
  }

 private:
  static void on_step(void* arg, int /*attempt*/, SearchStep step) {
    if (step != SearchStep::MomentTaken) return;
    auto* self = static_cast<SearchPause*>(arg);
    std::unique_lock lk(self->mu_);
    if (self->looks_++ >= self->held_) return;
    self->holding_ = true;
    self->released_ = false;
    self->cv_.notify_all();
    self->cv_.wait_for(lk, std::chrono::seconds(60), [self] { return self->released_; });
  }

  SearchTestHooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  const int held_;
  int looks_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

// The two roads to the committed records: the exact scan and the graph.
struct Road {
  const char* name;
  std::optional<HnswConfig> hnsw;
};
const Road kRoads[] = {{"exact", std::nullopt}, {"graph", small_hnsw()}};

class SearchMomentTest : public CollectionTest {
 protected:
  // Committed records c1..c3 at rising distances from vec(kDims, 0), and on the graph road
  // the index that a first search builds.
  std::shared_ptr<Collection> open_with_three(const Road& road) {
    auto c = open(make_config(kDims, Metric::L2, road.hnsw));
    if (!c) return c;
    for (uint64_t i = 1; i <= 3; ++i) {
      EXPECT_TRUE(add_record(*c, vec(kDims, i), JsonValue(), "c" + std::to_string(i), {}, false));
    }
    EXPECT_TRUE(flush_pending(*c));
    EXPECT_TRUE(search_collection(*c, vec(kDims, 0), 1, std::nullopt));
    return c;
  }
};

TEST_F(SearchMomentTest, ASearchHeldWhileOthersWriteSeesTheBufferAndTableOfOneMoment) {
  // Held after its look at the buffer, the search meets writes: x, buffered, is deleted,
  // and y is added. When y is committed meanwhile, the moment is gone (the table no longer
  // stands as it did beside the buffer) and the search takes a new one: y, not x. When
  // nothing is committed, the moment holds: x, as the buffer had it, not y; a buffer from
  // 500 records on is copied at the look and scored later, with the same outcome.
  struct Case {
    const char* name;
    bool commit_y;
    uint64_t filler;  // further buffered records, far from the query
    std::vector<std::string> ids;
    int looks;
  };
  const Case cases[] = {
      {"y committed", true, 0, {"c1", "c2", "c3", "y"}, 2},
      {"y buffered", false, 0, {"c1", "c2", "c3", "x"}, 1},
      {"y buffered, large buffer", false, 600, {"c1", "c2", "c3", "x", "f0"}, 1},
  };
  for (const Road& road : kRoads) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + tc.name);
      std::filesystem::remove_all(coll_dir());
      auto c = open_with_three(road);
      ASSERT_TRUE(c);
      ASSERT_TRUE(add_record(*c, vec(kDims, 4), JsonValue(), std::string("x"), {}, false));
      for (uint64_t i = 0; i < tc.filler; ++i) {
        ASSERT_TRUE(
            add_record(*c, vec(kDims, 1000 + i), JsonValue(), "f" + std::to_string(i), {}, false));
      }

      SearchPause pause(1);
      Result<std::vector<SearchHit>> hits = std::vector<SearchHit>{};
      std::thread searcher([&] { hits = search_collection(*c, vec(kDims, 0), 5, std::nullopt); });
      const bool held = pause.wait_until_held();
      EXPECT_TRUE(held);
      if (held) {
        auto deleted = delete_by_id(*c, "x");
        EXPECT_TRUE(deleted && *deleted);
        EXPECT_TRUE(add_record(*c, vec(kDims, 5), JsonValue(), std::string("y"), {}, false));
        if (tc.commit_y) {
          EXPECT_TRUE(flush_pending(*c));
        }
      }
      pause.release();
      searcher.join();
      ASSERT_TRUE(hits) << hits.error().render();
      EXPECT_EQ(ids_of(*hits), tc.ids);
      EXPECT_EQ(pause.looks(), tc.looks);
      EXPECT_EQ(count(*c), 4 + tc.filler);
    }
  }
}

TEST_F(SearchMomentTest, ASearchThatCommitsKeepOutrunningSearchesItsLastMomentWhole) {
  // Every moment but the last is overtaken by a commit. On the last one another thread
  // deletes c1 (the nearest) and adds z at the query itself, to be committed into the slot
  // c1 gives up: scored by its slot in a moment that still holds c1, c1 would come first
  // with z's distance of 0. The last attempt keeps those commits out until it has read its
  // moment: c1 comes first with its own distance, and z lands in c1's slot only afterwards.
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    std::filesystem::remove_all(coll_dir());
    auto c = open_with_three(road);
    ASSERT_TRUE(c);
    ASSERT_TRUE(add_record(*c, vec(kDims, 4), JsonValue(), std::string("c4"), {}, false));
    ASSERT_TRUE(flush_pending(*c));
    const uint64_t c1_slot = committed_record(*c, "c1")->slot;

    struct State {
      Collection* c;
      int looks = 0;
      std::thread late;
    } state{c.get(), 0, {}};
    SearchTestHooks hooks;
    hooks.arg = &state;
    hooks.at_step = [](void* arg, int attempt, SearchStep step) {
      if (step != SearchStep::MomentTaken) return;
      auto* s = static_cast<State*>(arg);
      ++s->looks;
      if (attempt + 1 < kSearchMomentAttempts) {
        EXPECT_TRUE(add_record(*s->c, vec(kDims, 50 + attempt), JsonValue(),
                               "r" + std::to_string(attempt), {}, false));
        EXPECT_TRUE(flush_pending(*s->c));
        return;
      }
      // This thread holds the commit gate: the writes must come from another one.
      Collection* c = s->c;
      s->late = std::thread([c] {
        EXPECT_TRUE(delete_by_id(*c, "c1"));
        EXPECT_TRUE(add_record(*c, vec(kDims, 0), JsonValue(), std::string("z"), {}, false));
        EXPECT_TRUE(flush_pending(*c));
      });
    };
    TEST_set_search_hooks(&hooks);
    auto hits = search_collection(*c, vec(kDims, 0), 3, std::nullopt);
    TEST_set_search_hooks(nullptr);
    if (state.late.joinable()) state.late.join();
    ASSERT_TRUE(hits) << hits.error().render();
    EXPECT_EQ(state.looks, kSearchMomentAttempts);
    EXPECT_EQ(committed_record(*c, "z")->slot, c1_slot);
    EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"c1", "c2", "c3"}));
    const std::vector<float> q = vec(kDims, 0), c1 = vec(kDims, 1);
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].score, distance(Metric::L2, q, c1));
  }
}

// Which steps of a search an upsert comes at.
enum class UpsertAt { EveryStep, FirstStepOnly };

// Upserts `id` with the same vector and metadata on threads of its own, at the search's
// steps: each one is waited for where the search holds nothing it needs (it completes
// before the search goes on), and left to run where the search holds the `vectors` lock or
// the commit gate (it completes once the search lets it). Joined by finish().
class SameCopyUpserter {
 public:
  SameCopyUpserter(Collection& c, std::string id, std::vector<float> v, JsonValue meta, UpsertAt at)
      : c_(c), id_(std::move(id)), v_(std::move(v)), meta_(std::move(meta)), at_(at) {
    hooks_.at_step = &SameCopyUpserter::on_step;
    hooks_.arg = this;
    TEST_set_search_hooks(&hooks_);
  }
  ~SameCopyUpserter() { finish(); }

  // Stops calling in at the search's steps and waits for every upsert.
  void finish() {
    TEST_set_search_hooks(nullptr);
    for (std::thread& t : left_) t.join();
    left_.clear();
  }
  int attempts() const { return attempts_; }

 private:
  static void on_step(void* arg, int attempt, SearchStep step) {
    auto* self = static_cast<SameCopyUpserter*>(arg);
    if (step == SearchStep::AttemptBegun) self->attempts_ = attempt + 1;
    if (self->at_ == UpsertAt::FirstStepOnly && (attempt > 0 || step != SearchStep::AttemptBegun)) {
      return;
    }
    const bool last = attempt + 1 >= kSearchMomentAttempts;
    const bool waits =
        step != SearchStep::VectorsHeld && (!last || step == SearchStep::AttemptBegun);
    std::thread t([self] {
      EXPECT_TRUE(upsert_record(self->c_, self->id_, self->v_, self->meta_, std::nullopt, false));
    });
    if (waits) {
      t.join();
    } else {
      self->left_.push_back(std::move(t));
    }
  }

  Collection& c_;
  const std::string id_;
  const std::vector<float> v_;
  const JsonValue meta_;
  const UpsertAt at_;
  SearchTestHooks hooks_;
  std::vector<std::thread> left_;
  int attempts_ = 0;
};

TEST_F(SearchMomentTest, ACopyOfTheBestRecordCommittedAtEveryStepLeavesItFirst) {
  // "best" lies next to the query, a few records of kind "a" further off, and 60 records
  // far away, half of them of kind "a". At every step of every attempt "best" is upserted
  // with the same vector and metadata: a new slot, the old one given up. Whatever moment the
  // search answers from, "best" is live in it and comes first, and the filtered search still
  // finds its three records of kind "a". An upsert before the first moment alone leaves a
  // graph that lags that moment: the search takes a second one, after a refresh.
  const std::vector<float> q = {0.5f, 0.5f, 0.5f, 0.5f};
  const JsonValue kind_a = meta_of(R"({"kind":"a"})");
  const MetadataFilter only_a = parse_where_filter(kind_a);
  struct Case {
    const char* name;
    std::optional<MetadataFilter> filter;
    uint64_t k;
    std::vector<std::string> ids;
    UpsertAt at;
  };
  const Case cases[] = {
      {"plain", std::nullopt, 1, {"best"}, UpsertAt::EveryStep},
      {"filtered", only_a, 3, {"best", "a1", "a2"}, UpsertAt::EveryStep},
      {"plain, first step", std::nullopt, 1, {"best"}, UpsertAt::FirstStepOnly},
      {"filtered, first step", only_a, 3, {"best", "a1", "a2"}, UpsertAt::FirstStepOnly},
  };
  for (const Road& road : kRoads) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + tc.name);
      std::filesystem::remove_all(coll_dir());
      auto c = open(make_config(kDims, Metric::L2, road.hnsw));
      ASSERT_TRUE(c);
      ASSERT_TRUE(add_record(*c, q, kind_a, std::string("best"), {}, false));
      ASSERT_TRUE(
          add_record(*c, vec(kDims, 0), meta_of(R"({"kind":"b"})"), std::string("b1"), {}, false));
      for (uint64_t i = 1; i <= 2; ++i) {
        ASSERT_TRUE(add_record(*c, vec(kDims, i), kind_a, "a" + std::to_string(i), {}, false));
      }
      for (uint64_t i = 0; i < 60; ++i) {
        ASSERT_TRUE(add_record(*c, vec(kDims, 100 + i), i % 2 ? kind_a : JsonValue(),
                               "far" + std::to_string(i), {}, false));
      }
      ASSERT_TRUE(flush_pending(*c));
      ASSERT_TRUE(search_collection(*c, q, 1, std::nullopt));  // the graph's first build

      SameCopyUpserter upserter(*c, "best", q, kind_a, tc.at);
      auto hits = search_collection(*c, q, tc.k, tc.filter);
      upserter.finish();
      ASSERT_TRUE(hits) << hits.error().render();
      EXPECT_EQ(ids_of(*hits), tc.ids);
      // Overtaken at every step, the search reaches its last attempt; an upsert before the
      // first moment costs the exact road nothing and the graph's road one more moment.
      const int attempts = tc.at == UpsertAt::EveryStep ? kSearchMomentAttempts : road.hnsw ? 2 : 1;
      EXPECT_EQ(upserter.attempts(), attempts);
      EXPECT_EQ(count(*c), 64u);
      auto best = get_by_id(*c, "best");
      ASSERT_TRUE(best && *best);
    }
  }
}

TEST_F(SearchGetDeleteTest, GetOfARecordReplacedBetweenItsReadAndItsSlotAnswersTheNewest) {
  // Between get's read of "x" and its look at the slot, another writer commits: an upsert
  // with the same content gives the slot up (the deleted marker), a delete removes "x".
  // The record is live throughout the upsert, so get finds it; after the delete it is gone.
  struct Case {
    const char* name;
    bool upsert;
    bool found;
  };
  const Case cases[] = {{"upsert", true, true}, {"delete", false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(coll_dir());
    auto c = open(make_config(kDims));
    ASSERT_TRUE(c);
    const JsonValue meta = meta_of(R"({"n":1})");
    ASSERT_TRUE(add_record(*c, vec(kDims, 1), meta, std::string("x"), {}, false));
    ASSERT_TRUE(flush_pending(*c));
    const uint64_t old_slot = committed_record(*c, "x")->slot;

    struct State {
      Collection* c;
      const Case* tc;
      const JsonValue* meta;
      int calls = 0;
    } state{c.get(), &tc, &meta};
    GetTestHooks hooks;
    hooks.arg = &state;
    hooks.after_record_read = [](void* arg) {
      auto* s = static_cast<State*>(arg);
      if (s->calls++ > 0) return;
      if (s->tc->upsert) {
        EXPECT_TRUE(upsert_record(*s->c, "x", vec(kDims, 1), *s->meta, std::nullopt, false));
      } else {
        EXPECT_TRUE(delete_by_id(*s->c, "x"));
      }
    };
    TEST_set_get_hooks(&hooks);
    auto got = get_by_id(*c, "x");
    TEST_set_get_hooks(nullptr);
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(state.calls, 1);
    EXPECT_TRUE(std::isnan(slot_floats(*c, old_slot)[0]));
    ASSERT_EQ(got->has_value(), tc.found);
    if (tc.found) {
      EXPECT_EQ((*got)->metadata, R"({"n":1})");
    }
  }
}

TEST_F(SearchGetDeleteTest, GetFindsTheBufferedCopyFirstThenTheCommittedRecord) {
  auto c = open(make_config(kDims));
  ASSERT_TRUE(c);
  ASSERT_TRUE(add_record(*c, vec(kDims, 1), meta_of(R"({"b":1,"a":[1,2]})"), std::string("x"),
                         std::nullopt));
  auto buffered_hit = get_by_id(*c, "x");
  ASSERT_TRUE(buffered_hit) << buffered_hit.error().render();
  ASSERT_TRUE(*buffered_hit);
  EXPECT_EQ((*buffered_hit)->id, "x");
  EXPECT_EQ((*buffered_hit)->metadata, R"({"a":[1,2],"b":1})");

  ASSERT_TRUE(flush_pending(*c));
  auto committed = get_by_id(*c, "x");
  ASSERT_TRUE(committed && *committed);
  EXPECT_EQ((*committed)->metadata, R"({"a":[1,2],"b":1})");

  for (const std::string& absent : {std::string("y"), std::string(511, 'x')}) {
    auto none = get_by_id(*c, absent);
    ASSERT_TRUE(none) << none.error().render();
    EXPECT_FALSE(*none);
  }
}

TEST_F(SearchGetDeleteTest, GetAnswersNoneForExpiredAndDeletedSlotsAndAnErrorForAMissingSlot) {
  auto c = open(make_config(kDims));
  ASSERT_TRUE(c);
  add(*c, 1, "expired", 0);
  add(*c, 2, "marked");
  ASSERT_TRUE(flush_pending(*c));
  auto marked = committed_record(*c, "marked");
  ASSERT_TRUE(marked);
  {
    std::unique_lock lk(c->slots.vectors_lock);
    ASSERT_TRUE(write_deleted_marker(c->slots.vectors, marked->slot));
  }
  for (const char* id : {"expired", "marked"}) {
    auto r = get_by_id(*c, id);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_FALSE(*r) << id;
  }

  Record beyond = *marked;
  beyond.id = "beyond";
  beyond.slot = 1u << 30;
  {
    auto txn = begin_write_txn(*c->meta);
    ASSERT_TRUE(txn);
    ASSERT_TRUE(put_record(*txn, beyond));
    ASSERT_TRUE(txn->commit());
  }
  auto r = get_by_id(*c, "beyond");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Record not found: Slot 1073741824 not allocated");
}

TEST_F(SearchGetDeleteTest, DeleteTakesEveryCopyBufferedAndCommitted) {
  auto c = open(make_config(kDims));
  ASSERT_TRUE(c);
  add(*c, 1, "x");
  ASSERT_TRUE(flush_pending(*c));
  add(*c, 2, "x");  // newer copies, still buffered
  add(*c, 3, "x");

  auto first = delete_by_id(*c, "x");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(buffered(*c), 0u);
  EXPECT_FALSE(committed_record(*c, "x"));
  ASSERT_TRUE(flush_pending(*c));
  EXPECT_FALSE(committed_record(*c, "x"));

  auto second = delete_by_id(*c, "x");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  for (const std::string& absent : {std::string("x"), std::string(511, 'x')}) {
    auto r = delete_by_id(*c, absent);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_FALSE(*r);
  }
}

}  // namespace
}  // namespace tornquil::testing
