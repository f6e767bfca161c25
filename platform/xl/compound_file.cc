#include "platform/xl/compound_file.h"

#include <array>
#include <string_view>
#include <vector>

namespace lanzhou::xl {

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::uint32_t kMiniStreamCutoff = 4096;
constexpr std::uint32_t kIdsPerSector = kSectorSize / 4;
constexpr std::uint32_t kHeaderDifatEntries = 109;
constexpr std::uint64_t kMaxStreamSize = 0x7FFFFFFF;

constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

std::uint32_t CeilDiv(std::uint64_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// Where everything goes. Sectors in file order after the header: the stream's data (the
// stream itself, or the mini stream holding it), mini FAT, directory, FAT, DIFAT.
struct Layout {
  std::uint32_t stream_size = 0;
  bool mini = false;
  std::uint32_t mini_sectors = 0;  // of the stream, when it is in the mini stream
  std::uint32_t data_sectors = 0;
  std::uint32_t mini_fat_sectors = 0;
  std::uint32_t fat_sectors = 0;
  std::uint32_t difat_sectors = 0;

  std::uint32_t first_mini_fat() const { return data_sectors; }
  std::uint32_t directory() const { return data_sectors + mini_fat_sectors; }
  std::uint32_t first_fat() const { return directory() + 1; }
  std::uint32_t first_difat() const { return first_fat() + fat_sectors; }
};

Layout Plan(std::uint32_t size) {
  Layout l;
  l.stream_size = size;
  l.mini = size < kMiniStreamCutoff;
  // The mini stream holds the stream in 64-byte pieces and takes whole sectors, so the
  // data occupies the same sectors either way.
  l.data_sectors = CeilDiv(size, kSectorSize);
  if (l.mini) {
    l.mini_sectors = CeilDiv(size, kMiniSectorSize);
    l.mini_fat_sectors = CeilDiv(l.mini_sectors, kIdsPerSector);
  }
  // The FAT covers every sector, its own and the DIFAT's included.
  const std::uint32_t others = l.data_sectors + l.mini_fat_sectors + 1;
  for (;;) {
    const std::uint32_t beyond_header =
        l.fat_sectors > kHeaderDifatEntries ? l.fat_sectors - kHeaderDifatEntries : 0;
    l.difat_sectors = CeilDiv(beyond_header, kIdsPerSector - 1);
    if (std::uint64_t{l.fat_sectors} * kIdsPerSector >=
        std::uint64_t{others} + l.fat_sectors + l.difat_sectors) {
      break;
    }
    ++l.fat_sectors;
  }
  return l;
}

// Little-endian fields collected into whole sectors and appended to the output.
class SectorWriter {
 public:
  explicit SectorWriter(Output& out) : out_(out) {}

  void Put8(std::uint8_t v) {
    sector_[used_++] = v;
    if (used_ == kSectorSize) Flush();
  }
  void Put16(std::uint16_t v) {
    Put8(static_cast<std::uint8_t>(v));
    Put8(static_cast<std::uint8_t>(v >> 8));
  }
  void Put32(std::uint32_t v) {
    Put16(static_cast<std::uint16_t>(v));
    Put16(static_cast<std::uint16_t>(v >> 16));
  }
  void PutZeros(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) Put8(0);
  }
  bool ok() const { return ok_ && used_ == 0; }

 private:
  void Flush() {
    ok_ = ok_ && out_.Append(sector_);
    used_ = 0;
  }

  Output& out_;
  std::array<std::uint8_t, kSectorSize> sector_{};
  std::uint32_t used_ = 0;
  bool ok_ = true;
};

// Collects bytes in memory: the header, written last at offset 0.
class MemoryOutput final : public Output {
 public:
  bool Append(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool WriteAt(std::uint64_t, std::span<const std::uint8_t>) override { return false; }
  std::uint64_t size() const override { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The stream's view of the file: offsets count from the end of the header.
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(Output& file) : file_(file) {}
  bool Append(std::span<const std::uint8_t> bytes) override { return file_.Append(bytes); }
  bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return file_.WriteAt(kSectorSize + offset, bytes);
  }
  std::uint64_t size() const override { return file_.size() - kSectorSize; }

 private:
  Output& file_;
};

void PutHeader(SectorWriter& out, const Layout& l) {
  for (std::uint8_t b : {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}) out.Put8(b);
  out.PutZeros(16);   // class id
  out.Put16(0x003E);  // minor version
  out.Put16(0x0003);  // major version 3
  out.Put16(0xFFFE);  // little-endian
  out.Put16(9);       // 2^9-byte sectors
  out.Put16(6);       // 2^6-byte mini sectors
  out.PutZeros(6);
  out.Put32(0);  // directory sectors: not counted in version 3
  out.Put32(l.fat_sectors);
  out.Put32(l.directory());
  out.Put32(0);  // transactions are not used
  out.Put32(kMiniStreamCutoff);
  out.Put32(l.mini_fat_sectors > 0 ? l.first_mini_fat() : kEndOfChain);
  out.Put32(l.mini_fat_sectors);
  out.Put32(l.difat_sectors > 0 ? l.first_difat() : kEndOfChain);
  out.Put32(l.difat_sectors);
  for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
    out.Put32(i < l.fat_sectors ? l.first_fat() + i : kFreeSector);
  }
}

void PutMiniFat(SectorWriter& out, const Layout& l) {
  for (std::uint32_t i = 1; i <= l.mini_fat_sectors * kIdsPerSector; ++i) {
    out.Put32(i < l.mini_sectors ? i : i == l.mini_sectors ? kEndOfChain : kFreeSector);
  }
}

void PutEntry(SectorWriter& out, std::u16string_view name, std::uint8_t type, std::uint32_t child,
              std::uint32_t start, std::uint32_t size) {
  for (char16_t c : name) out.Put16(c);
  out.PutZeros(64 - 2 * static_cast<std::uint32_t>(name.size()));
  out.Put16(name.empty() ? 0 : static_cast<std::uint16_t>(2 * (name.size() + 1)));
  out.Put8(type);
  // Black, for the two entries in use: a tree of one node per level is a valid red-black
  // tree. An unused entry is all zeros but for its links.
  out.Put8(type == 0 ? 0 : 1);
  out.Put32(kNoEntry);  // left sibling
  out.Put32(kNoEntry);  // right sibling
  out.Put32(child);
  if (type == 5) {
    // The root's class: a workbook of this format.
    for (std::uint8_t b : {0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x46}) {
      out.Put8(b);
    }
  } else {
    out.PutZeros(16);
  }
  out.PutZeros(4 + 8 + 8);  // state bits, creation and modification times
  out.Put32(start);
  out.Put32(size);
  out.Put32(0);  // high half of the size
}

void PutDirectory(SectorWriter& out, const Layout& l) {
  constexpr std::uint8_t kStream = 2, kRoot = 5;
  if (l.mini) {
    PutEntry(out, u"Root Entry", kRoot, 1, 0, l.mini_sectors * kMiniSectorSize);
    PutEntry(out, u"Workbook", kStream, kNoEntry, 0, l.stream_size);
  } else {
    PutEntry(out, u"Root Entry", kRoot, 1, kEndOfChain, 0);
    PutEntry(out, u"Workbook", kStream, kNoEntry, 0, l.stream_size);
  }
  for (int i = 0; i < 2; ++i) PutEntry(out, u"", 0, kNoEntry, 0, 0);
}

void PutFat(SectorWriter& out, const Layout& l) {
  std::uint32_t next = 0;
  const auto put = [&](std::uint32_t v) {
    out.Put32(v);
    ++next;
  };
  const auto chain = [&](std::uint32_t count) {
    for (std::uint32_t i = 1; i <= count; ++i) put(i == count ? kEndOfChain : next + 1);
  };
  chain(l.data_sectors);
  chain(l.mini_fat_sectors);
  chain(1);  // directory
  for (std::uint32_t i = 0; i < l.fat_sectors; ++i) put(kFatSector);
  for (std::uint32_t i = 0; i < l.difat_sectors; ++i) put(kDifatSector);
  while (next < l.fat_sectors * kIdsPerSector) put(kFreeSector);
}

void PutDifat(SectorWriter& out, const Layout& l) {
  std::uint32_t fat = kHeaderDifatEntries;
  for (std::uint32_t d = 0; d < l.difat_sectors; ++d) {
    for (std::uint32_t i = 0; i < kIdsPerSector - 1; ++i, ++fat) {
      out.Put32(fat < l.fat_sectors ? l.first_fat() + fat : kFreeSector);
    }
    out.Put32(d + 1 < l.difat_sectors ? l.first_difat() + d + 1 : kEndOfChain);
  }
}

}  // namespace

bool WriteCompoundFile(Output& out, const std::function<bool(Output& stream)>& write_stream) {
  if (out.size() != 0) return false;
  const std::array<std::uint8_t, kSectorSize> placeholder{};
  if (!out.Append(placeholder)) return false;
  StreamOutput stream(out);
  if (!write_stream(stream)) return false;
  const std::uint64_t size = stream.size();
  if (size == 0 || size > kMaxStreamSize) return false;
  const Layout layout = Plan(static_cast<std::uint32_t>(size));

  // Pads the stream to a whole sector, so that the tables start on a sector edge.
  const std::vector<std::uint8_t> padding(layout.data_sectors * kSectorSize - layout.stream_size);
  if (!out.Append(padding)) return false;
  SectorWriter tail(out);
  PutMiniFat(tail, layout);
  PutDirectory(tail, layout);
  PutFat(tail, layout);
  PutDifat(tail, layout);
  if (!tail.ok()) return false;

  MemoryOutput header_bytes;
  SectorWriter header(header_bytes);
  PutHeader(header, layout);
  return header.ok() && out.WriteAt(0, header_bytes.bytes());
}

}  // namespace lanzhou::xl
