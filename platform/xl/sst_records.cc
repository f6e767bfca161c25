#include "platform/xl/sst_records.h"

#include <algorithm>
#include <vector>

#include "platform/xl/text_store.h"

namespace lanzhou::xl {

namespace {

// Where a text of the table starts, for the EXTSST index.
struct TextStart {
  std::uint32_t stream_position;
  std::uint16_t record_offset;  // counted from the record's header
};

constexpr std::size_t kTextHeader = 3;  // length (2) and flags (1)

class SstEmitter {
 public:
  explicit SstEmitter(RecordWriter& w) : w_(w) {}

  TextStart Text(const StoredText& stored) {
    const bool wide = stored.wide();
    const std::size_t unit = wide ? 2 : 1;
    // The header and at least one character (if any) stay together.
    const std::size_t first = stored.empty() ? 0 : unit;
    if (room() < kTextHeader + first) Continue();
    const TextStart start{static_cast<std::uint32_t>(w_.position()),
                          static_cast<std::uint16_t>(w_.body_size() + 4)};
    w_.U16(static_cast<std::uint16_t>(stored.size()));
    w_.U8(wide ? 1 : 0);
    // The stored form is the record's form: narrow units are bytes, wide ones UTF-16.
    std::u16string_view wide_text = stored.wide_units();
    std::string_view narrow_text = stored.narrow();
    std::size_t left = stored.size();
    while (left > 0) {
      std::size_t n = std::min(room() / unit, left);
      if (wide && n > 0 && n < left && IsHighSurrogate(wide_text[n - 1])) --n;
      if (n == 0) {
        Continue();
        w_.U8(wide ? 1 : 0);  // flags of the characters that go on here
        continue;
      }
      if (wide) {
        w_.Chars(wide_text.substr(0, n), true);
        wide_text.remove_prefix(n);
      } else {
        w_.Bytes(narrow_text.substr(0, n));
        narrow_text.remove_prefix(n);
      }
      left -= n;
    }
    return start;
  }

 private:
  std::size_t room() const { return kMaxRecordBody - w_.body_size(); }
  void Continue() {
    w_.End();
    w_.Begin(record::kContinue);
  }

  RecordWriter& w_;
};

}  // namespace

void WriteSharedStrings(RecordWriter& w, const SharedStringTable& strings) {
  const auto count = static_cast<std::uint32_t>(strings.size());
  // EXTSST indexes every bucket's first text; it must fit in one record.
  constexpr std::uint32_t kMaxBuckets = (kMaxRecordBody - 2) / 8;
  const std::uint32_t per_bucket = std::max<std::uint32_t>(8, count / kMaxBuckets + 1);
  std::vector<TextStart> buckets;
  buckets.reserve(count / per_bucket + 1);

  w.Begin(record::kSst);
  w.U32(strings.references());
  w.U32(count);
  SstEmitter emitter(w);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TextStart start = emitter.Text(strings.at(i));
    if (i % per_bucket == 0) buckets.push_back(start);
  }
  w.End();

  // Past 65535 texts per bucket the index cannot be written; readers do without it.
  if (per_bucket > 0xFFFF) return;
  w.Begin(record::kExtSst);
  w.U16(static_cast<std::uint16_t>(per_bucket));
  for (const TextStart& b : buckets) {
    w.U32(b.stream_position);
    w.U16(b.record_offset);
    w.U16(0);
  }
  w.End();
}

}  // namespace lanzhou::xl
