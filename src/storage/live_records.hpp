// The one walk over the live committed records of table "records" that the index code and
// the export build on: the open counts them and checks them against a loaded index in it,
// the index refresh lists them, the export counts them and writes them out.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "storage/kv_store.hpp"
#include "storage/records.hpp"

namespace tornquil {

// Calls visit(const RecordView&) for every record that `live` admits, in key order, and
// answers how many there were. A visit that returns Result<void> may fail, which ends the
// walk with its error. The views point into the store's pages and are valid only during the
// call. A missing table visits nothing. Database for a failure of the table or the
// iteration, the Serialization error of decode_record_view for a value that does not decode.
template <class Live, class Visit>
Result<uint64_t> for_each_record_if(ReadTxn& txn, Live&& live, Visit&& visit) {
  TQ_ASSIGN(Cursor cur, txn.cursor(kRecordsTable));
  uint64_t n = 0;
  std::string_view key, value;
  for (;;) {
    TQ_ASSIGN(const bool more, cur.next(key, value));
    if (!more) break;
    TQ_ASSIGN(const RecordView r, decode_record_view(value));
    if (!live(r)) continue;
    ++n;
    if constexpr (std::is_void_v<decltype(visit(r))>) {
      visit(r);
    } else {
      TQ_TRY(visit(r));
    }
  }
  return n;
}

// Every live record, judged by the clock as each is met.
template <class Visit>
Result<uint64_t> for_each_live_record(ReadTxn& txn, Visit&& visit) {
  return for_each_record_if(
      txn, [](const RecordView& r) { return is_live(r); }, std::forward<Visit>(visit));
}

// Every record live at the clock reading `now`: a pass made twice over one snapshot (a
// count, then the records) meets the same records.
template <class Visit>
Result<uint64_t> for_each_live_record_at(ReadTxn& txn, uint64_t now, Visit&& visit) {
  return for_each_record_if(
      txn, [now](const RecordView& r) { return is_live_at(r, now); }, std::forward<Visit>(visit));
}

}  // namespace tornquil
