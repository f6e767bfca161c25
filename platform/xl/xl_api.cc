// The C boundary of lz_xl: argument checks, then the book model. Guarded() turns every
// C++ failure (running out of memory) into the function's failure result.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <string>

#include "platform/xl/atomic_file.h"
#include "platform/xl/cell_address.h"
#include "platform/xl/compound_file.h"
#include "platform/xl/model.h"
#include "platform/xl/palette.h"
#include "platform/xl/workbook_stream.h"
#include "platform/xl/xl.h"

namespace xl = lanzhou::xl;

namespace {

// Runs `body` and returns its result; any exception, in practice a failed allocation, is caught
// here and turned into `failure`. Being noexcept, no C++ exception can cross the C boundary.
template <class R, class F>
R Guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Every caller has already rejected a null pointer. The view runs up to the first NUL and copies
// nothing, so it is valid only while the caller's text is.
std::u16string_view Text(const char16_t* text) { return std::u16string_view(text); }

// The XF record of `format` for a cell or column of `sheet`; -1 when the format belongs to
// another book.
int XfFor(const XlSheet* sheet, const XlFormat* format) {
  // A null format selects the default cell XF. A format of another book yields -1, which both
  // callers turn into a failed call before they change anything.
  if (format == nullptr) return xl::kDefaultCellXf;
  return format->book == sheet->book ? format->xf : -1;
}

}  // namespace

extern "C" {

XlBookHandle xlCreateBookCW(void) {
  // Only the allocation can throw; Guarded turns that into a null handle.
  return Guarded<XlBookHandle>(nullptr, [] { return new XlBook(); });
}

// Deleting null does nothing, so a null handle needs no check. The sheets and formats are held by
// unique_ptrs inside the book and go with it.
void xlBookReleaseW(XlBookHandle book) { delete book; }

void xlBookSetRgbModeW(XlBookHandle book, int rgb_mode) {
  if (book != nullptr) book->rgb_mode = rgb_mode != 0;
}

XlFormatHandle xlBookAddFormatW(XlBookHandle book, XlFormatHandle init_format) {
  // The limit is checked before anything is allocated. The 4000th call still succeeds, and the
  // next one returns null.
  if (book == nullptr || book->formats.size() >= xl::kMaxFormats) return nullptr;
  return Guarded<XlFormatHandle>(nullptr, [&] {
    // A format's XF number is its position plus kFirstUserXf, so the n-th format added gets
    // kFirstUserXf + n. That matches the order in which WriteFormats emits one XF record per
    // format. The format cap keeps the sum within 16 bits.
    const auto xf = static_cast<std::uint16_t>(xl::kFirstUserXf + book->formats.size());
    auto format = std::make_unique<XlFormat>(XlFormat{book, xf, {}});
    // Only the properties are copied; `book` and `xf` stay this book's. That is why `init_format`
    // may belong to any book.
    if (init_format != nullptr) format->properties = init_format->properties;
    book->formats.push_back(std::move(format));
    return book->formats.back().get();
  });
}

XlSheetHandle xlBookAddSheetW(XlBookHandle book, const char16_t* name, XlSheetHandle init_sheet) {
  // Name rules and uniqueness are checked before any allocation, so a refused name leaves the book
  // untouched.
  if (book == nullptr || name == nullptr || !book->IsFreeSheetName(Text(name))) return nullptr;
  // Cells hold ids into their own book's text store, so cells copied from another book's sheet
  // would refer to the wrong texts.
  if (init_sheet != nullptr && init_sheet->book != book) return nullptr;
  return Guarded<XlSheetHandle>(nullptr, [&] {
    auto sheet = std::make_unique<XlSheet>(XlSheet{book, std::u16string(Text(name)), {}, {}});
    if (init_sheet != nullptr) {
      sheet->cells = init_sheet->cells;
      sheet->columns = init_sheet->columns;
    }
    book->sheets.push_back(std::move(sheet));
    return book->sheets.back().get();
  });
}

int xlBookSheetCountW(XlBookHandle book) {
  return book == nullptr ? 0 : static_cast<int>(book->sheets.size());
}

int xlBookSaveW(XlBookHandle book, const char16_t* filename) {
  if (book == nullptr) return 0;
  if (filename == nullptr || book->sheets.empty()) {
    book->save_error = EINVAL;
    return 0;
  }
  // The data flows file → compound file → workbook stream, each writer calling the next through a
  // callback. The atomic writer yields 0 or an errno, and an exception anywhere in the chain is
  // stored as ENOMEM.
  book->save_error = Guarded(ENOMEM, [&] {
    return xl::WriteFileAtomically(Text(filename), [&](xl::Output& file) {
      return xl::WriteCompoundFile(
          file, [&](xl::Output& stream) { return xl::WriteWorkbookStream(*book, stream); });
    });
  });
  // The result is derived from `save_error`, so xlBookSaveErrorW always describes this same save.
  return book->save_error == 0 ? 1 : 0;
}

int xlRemoveStaleTempFilesW(const char16_t* folder, int min_age_seconds) {
  if (folder == nullptr) return 0;
  return Guarded(0, [&] {
    return xl::RemoveStaleTemporaryFiles(Text(folder), std::chrono::seconds(min_age_seconds)) ? 1
                                                                                              : 0;
  });
}

int xlBookSaveErrorW(XlBookHandle book) { return book == nullptr ? 0 : book->save_error; }

int xlBookColorPackW(XlBookHandle book, int red, int green, int blue) {
  if (book == nullptr) return 0;
  return xl::PackColor(book->rgb_mode, red, green, blue);
}

void xlSheetAddrToRowColW(XlSheetHandle sheet, const char16_t* addr, int* row, int* col,
                          int* row_relative, int* col_relative) {
  if (sheet == nullptr) return;
  // A null address goes through the same output steps as a parsed one, starting from a
  // default-constructed CellAddress.
  const xl::CellAddress a = addr != nullptr ? xl::ParseCellAddress(Text(addr)) : xl::CellAddress{};
  // Each output is written only when its pointer is non-null. When the address is invalid, row and
  // column get -1 and both flags get 0.
  if (row != nullptr) *row = a.valid ? a.row : -1;
  if (col != nullptr) *col = a.valid ? a.col : -1;
  if (row_relative != nullptr) *row_relative = a.valid && a.row_relative ? 1 : 0;
  if (col_relative != nullptr) *col_relative = a.valid && a.col_relative ? 1 : 0;
}

int xlSheetWriteStrW(XlSheetHandle sheet, int row, int col, const char16_t* value,
                     XlFormatHandle format) {
  if (sheet == nullptr || value == nullptr) return 0;
  // Every argument failure is detected here, before the text store or the cell vector is touched.
  if (row < 0 || row >= xl::kMaxRows || col < 0 || col >= xl::kMaxColumns) return 0;
  const std::u16string_view text = Text(value);
  const int xf = XfFor(sheet, format);
  if (text.size() > xl::kMaxTextLength || xf < 0) return 0;
  return Guarded(0, [&] {
    // Room for the cell first, so that a stored text is always referenced by a cell.
    auto& cells = sheet->cells;
    // The capacity doubles, with a floor of 64: a full vector of 64 cells reserves 128. After the
    // reserve succeeds, the push_back below cannot reallocate, so it cannot fail once the text is
    // stored.
    if (cells.size() == cells.capacity())
      cells.reserve(std::max<std::size_t>(64, cells.size() * 2));
    const auto id = sheet->book->texts.Add(text);
    if (!id) return 0;
    // Cells are appended in call order, and an earlier cell at the same place stays in the vector.
    // The readback test expects only the last write to show in the saved file.
    cells.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(col),
                     static_cast<std::uint16_t>(xf), *id});
    return 1;
  });
}

int xlSheetSetColW(XlSheetHandle sheet, int col_first, int col_last, double width,
                   XlFormatHandle format, int hidden) {
  if (sheet == nullptr) return 0;
  if (col_first < 0 || col_last >= xl::kMaxColumns || col_first > col_last) return 0;
  const int xf = XfFor(sheet, format);
  // NaN fails because every comparison with it is false; infinity fails the upper bound.
  if (!(width >= 0 && width <= 255) || xf < 0) return 0;  // NaN fails too
  // The width is stored in 1/256 of a character and rounded: 36 becomes 9216, and 12.5 becomes
  // 3200.
  const xl::ColumnSetting setting{true, hidden != 0,
                                  static_cast<std::uint16_t>(std::lround(width * 256)),
                                  static_cast<std::uint16_t>(xf)};
  // Each column in the range gets its own copy of the setting, which overwrites any earlier
  // setting of that column.
  for (int c = col_first; c <= col_last; ++c) sheet->columns[c] = setting;
  return 1;
}

void xlFormatSetAlignHW(XlFormatHandle format, int align) {
  // Values outside the enum range are ignored, leaving the earlier property in place.
  if (format != nullptr && align >= XL_ALIGNH_GENERAL && align <= XL_ALIGNH_DISTRIBUTED) {
    format->properties.align_h = static_cast<std::uint8_t>(align);
  }
}

void xlFormatSetBorderW(XlFormatHandle format, int style) {
  if (format != nullptr && style >= XL_BORDER_NONE && style <= XL_BORDER_MAX) {
    format->properties.border = static_cast<std::uint8_t>(style);
  }
}

void xlFormatSetFillPatternW(XlFormatHandle format, int pattern) {
  if (format != nullptr && pattern >= XL_FILL_NONE && pattern <= XL_FILL_MAX) {
    format->properties.fill_pattern = static_cast<std::uint8_t>(pattern);
  }
}

void xlFormatSetPatternForegroundColorW(XlFormatHandle format, int color) {
  // IsValidColor decides what is accepted; any value it rejects keeps the earlier colour.
  if (format != nullptr && xl::IsValidColor(color)) format->properties.pattern_color = color;
}

}  // extern "C"
