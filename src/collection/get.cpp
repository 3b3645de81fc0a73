// Reading one record by id: the write buffer, then the record table, then its slot.
#include "collection/get.hpp"

#include <atomic>
#include <cmath>
#include <shared_mutex>
#include <span>
#include <utility>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "collection/collection.hpp"
#include "storage/records.hpp"

namespace tornquil {

namespace {

std::atomic<const GetTestHooks*> g_test_hooks{nullptr};

enum class SlotState { Readable, Deleted, Missing };

// Whether a committed record's slot holds a vector. A slot the file does not hold (never
// allocated, or past the end of the mapping) is Missing: nothing outside the mapping is read.
// The caller holds the `vectors` lock for reading.
SlotState slot_state(Collection& c, uint64_t slot) {
  std::span<const float> v = c.slots.vectors.slot_view(slot);
  if (v.empty()) return SlotState::Missing;
  return std::isnan(v[0]) ? SlotState::Deleted : SlotState::Readable;
}

// The committed record of `id` when it is live, read in a read transaction of its own.
Result<std::optional<Record>> live_record(Collection& c, std::string_view id) {
  TQ_ASSIGN(ReadTxn txn, begin_read_txn(*c.meta));
  TQ_ASSIGN(std::optional<Record> found, get_record(txn, id));
  if (found && !is_live(*found)) found.reset();
  return found;
}

}  // namespace

Result<std::optional<FoundRecord>> get_by_id(Collection& c, std::string_view id) {
  // An id too long to be a key was never stored, nor accepted into the buffer.
  if (!check_record_id(id)) return std::optional<FoundRecord>();

  TQ_TRY(check_not_dropped(c));
  // The newest buffered copy is the record: an older copy or the committed record it
  // replaces is never read, also when that newest copy has expired.
  BufferedCopy buffered = buffered_copy(c, id);
  if (buffered.found) {
    if (!buffered.live) return std::optional<FoundRecord>();
    return FoundRecord{std::string(id), std::move(buffered.metadata)};
  }

  TQ_ASSIGN(std::optional<Record> found, live_record(c, id));
  if (!found) return std::optional<FoundRecord>();
  if (const GetTestHooks* hooks = g_test_hooks.load(std::memory_order_acquire)) {
    if (hooks->after_record_read != nullptr) hooks->after_record_read(hooks->arg);
  }
  SlotState state;
  {
    std::shared_lock lk(c.slots.vectors_lock);
    state = slot_state(c, found->slot);
  }
  if (state == SlotState::Deleted) {
    // The slot took the deleted marker after the read: a commit replaced or deleted the
    // record meanwhile and gave its slot up. Looked at again with the `vectors` lock held
    // from before the read, under which no slot that the read finds named can be given up:
    // the record is then live in its newest version, or gone.
    std::shared_lock lk(c.slots.vectors_lock);
    TQ_ASSIGN(found, live_record(c, id));
    if (!found) return std::optional<FoundRecord>();
    state = slot_state(c, found->slot);
  }
  switch (state) {
    case SlotState::Missing:
      return std::unexpected(CoreError::slot_not_allocated(found->slot));
    case SlotState::Deleted:
      return std::optional<FoundRecord>();  // the deleted-slot marker
    case SlotState::Readable:
      break;
  }
  return FoundRecord{std::move(found->id), to_compact_json(parse_metadata_text(found->metadata))};
}

void TEST_set_get_hooks(const GetTestHooks* hooks) {
  g_test_hooks.store(hooks, std::memory_order_release);
}

}  // namespace tornquil
