// lz_xl: a writer of binary spreadsheet workbooks (.xls: BIFF8 records in a compound file)
// behind seventeen functions with C linkage.
//
// Conventions:
//  1. Texts are NUL-terminated UTF-16 (char16_t*). A null text makes the call fail.
//  2. Handles are opaque. A book owns its sheets and formats: they stay valid until
//     xlBookReleaseW releases the book and must not be used after that. Only books are
//     released; the caller releases every book it created.
//  3. Every function accepts null handles: it then changes nothing and returns 0 or null.
//  4. A function with an int result returns non-zero on success and 0 on failure; a failed
//     call leaves the book as it was. A function that returns a handle returns null on
//     failure.
//  5. Rows and columns count from 0. A sheet has rows 0 to 65535 and columns 0 to 255;
//     a write outside them fails.
//  6. Colours are ints: 8 to 63 index the book's palette (8 black, 9 white, 10 red, 11 green,
//     12 blue, 13 yellow, ...), 64 is the automatic colour, and 0x01RRGGBB is an RGB colour
//     that the writer places in the palette when the book is saved. xlBookColorPackW returns
//     the RGB form when the book is in RGB mode, else the nearest palette index.
//  7. Formats and sheets belong to one book: a format from another book makes a write fail.
//  8. A book may be used by one thread at a time; distinct books are independent.
//  9. No function throws, aborts or prints: every failure, running out of memory included,
//     is a result.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(_WIN32)
#define XL_EXPORT __declspec(dllexport)
#else
#define XL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XlBook* XlBookHandle;
typedef struct XlSheet* XlSheetHandle;
typedef struct XlFormat* XlFormatHandle;

// Horizontal alignments of xlFormatSetAlignHW.
enum {
  XL_ALIGNH_GENERAL = 0,
  XL_ALIGNH_LEFT = 1,
  XL_ALIGNH_CENTER = 2,
  XL_ALIGNH_RIGHT = 3,
  XL_ALIGNH_FILL = 4,
  XL_ALIGNH_JUSTIFY = 5,
  XL_ALIGNH_MERGE = 6,
  XL_ALIGNH_DISTRIBUTED = 7
};

// Border styles of xlFormatSetBorderW (0 none, 1 thin, 2 medium, ... 13 slanted dash-dot).
enum { XL_BORDER_NONE = 0, XL_BORDER_THIN = 1, XL_BORDER_MEDIUM = 2, XL_BORDER_MAX = 13 };

// Fill patterns of xlFormatSetFillPatternW (0 none, 1 solid, 2 to 18 hatches and greys).
enum { XL_FILL_NONE = 0, XL_FILL_SOLID = 1, XL_FILL_MAX = 18 };

enum { XL_COLOR_AUTO = 64, XL_COLOR_RGB_FLAG = 0x01000000 };

// A new, empty binary book (no sheets, RGB mode off), or null when memory runs out.
XL_EXPORT XlBookHandle xlCreateBookCW(void);

// Frees the book with its sheets and formats.
XL_EXPORT void xlBookReleaseW(XlBookHandle book);

// Non-zero switches RGB mode on, 0 off. The mode decides only what xlBookColorPackW returns.
XL_EXPORT void xlBookSetRgbModeW(XlBookHandle book, int rgb_mode);

// Adds a cell format, a copy of `init_format` when that is not null (it may come from any
// book), else with every property at its default (general alignment, no border, no fill).
// At most 4000 formats per book.
XL_EXPORT XlFormatHandle xlBookAddFormatW(XlBookHandle book, XlFormatHandle init_format);

// Adds a sheet at the end. `name`: 1 to 31 characters, none of : \ / ? * [ ], no control
// character (U+0000-U+001F, U+007F-U+009F), no surrogate that is not half of a pair, not
// starting or ending with an apostrophe, unlike every other sheet's name (ASCII case
// ignored). A name against these rules fails the call and leaves the book as it was.
// A non-null `init_sheet` of the same book is copied (cells and columns); one of another
// book makes the call fail.
XL_EXPORT XlSheetHandle xlBookAddSheetW(XlBookHandle book, const char16_t* name,
                                        XlSheetHandle init_sheet);

XL_EXPORT int xlBookSheetCountW(XlBookHandle book);

// Writes the book to `filename` (the name is used as given; nothing is appended). The
// bytes go to a new file beside the target, which is renamed over the target only when
// it is complete: a failed save leaves an earlier file untouched and no file behind.
// A book without sheets is not saved.
XL_EXPORT int xlBookSaveW(XlBookHandle book, const char16_t* filename);

// Removes from `folder` the temporary files that xlBookSaveW left behind when its process
// ended during a save (killed, or the machine went down): regular files of the calling
// user named ".xl-" followed by 8 hexadecimal digits and ".tmp" whose last change is at least
// `min_age_seconds` ago. A younger one may belong to a save in progress and stays, as does
// everything else in the folder. Returns 0 when the folder cannot be read.
XL_EXPORT int xlRemoveStaleTempFilesW(const char16_t* folder, int min_age_seconds);

// Why the last xlBookSaveW of `book` failed, as a system error number (errno): ENOSPC for a
// full disk, EACCES, EPERM or EROFS for a folder that cannot be written, EISDIR for a folder
// with the file's name, ENOENT for a missing folder, ENOMEM when memory ran out, EINVAL for
// a book without sheets or a name without a file name. 0 when the last save succeeded or
// none was made, and for a null book.
XL_EXPORT int xlBookSaveErrorW(XlBookHandle book);

// A colour for red, green and blue (each clamped to 0..255), as convention 6 says.
XL_EXPORT int xlBookColorPackW(XlBookHandle book, int red, int green, int blue);

// Reads a cell address such as "B7", "$C$12", "d" (a column alone) or "9" (a row alone);
// letters of either case. Each non-null output gets its part: the zero-based row and
// column, and whether that part is relative (no "$": 1, else 0). A part missing from the
// address, or an address that does not read as one, gives -1 for row and column and 0
// for the relative flags.
XL_EXPORT void xlSheetAddrToRowColW(XlSheetHandle sheet, const char16_t* addr, int* row, int* col,
                                    int* row_relative, int* col_relative);

// Writes a text cell (at most 32767 characters). A surrogate that is not half of a pair
// is written as U+FFFD, so that every reader can decode the text. A null format gives the
// default format.
// Writing a cell again replaces it.
XL_EXPORT int xlSheetWriteStrW(XlSheetHandle sheet, int row, int col, const char16_t* value,
                               XlFormatHandle format);

// Sets the width (in characters of the default font, 0 to 255), format (null: default)
// and visibility of the columns col_first..col_last.
XL_EXPORT int xlSheetSetColW(XlSheetHandle sheet, int col_first, int col_last, double width,
                             XlFormatHandle format, int hidden);

// Format setters: an unknown value leaves the property as it was.
XL_EXPORT void xlFormatSetAlignHW(XlFormatHandle format, int align);
// One style for all four sides.
XL_EXPORT void xlFormatSetBorderW(XlFormatHandle format, int style);
XL_EXPORT void xlFormatSetFillPatternW(XlFormatHandle format, int pattern);
XL_EXPORT void xlFormatSetPatternForegroundColorW(XlFormatHandle format, int color);

#ifdef __cplusplus
}  // extern "C"
#endif
