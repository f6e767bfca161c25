// rg_edit_box: a text box, single-line or multi-line.
//
// A single-line box scrolls horizontally. A multi-line box wraps at its width, scrolls
// vertically, accepts Enter and shows a vertical scroll bar. Texts of a multi-line box use
// "\r\n" between lines, and positions and lengths count UTF-16 code units of that form, so
// a line break counts 2; "\r\n" and "\n" written to it are both line breaks.
#pragma once

#include "runtime/ui/control.h"

class rg_edit_box : public rg_control {
 public:
  struct Style {
    bool multi_line = false;
    bool read_only = false;
    lanzhou::ui::Rgb text_color = 0x000000;
    lanzhou::ui::Rgb background_color = 0xFFFFFF;
  };

  const char* ClassName() const override { return "rg_edit_box"; }

  // Creates the box in `form` (which must be created) with an empty text. A box takes the
  // keyboard focus by click and by Tab. UI thread.
  void Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry, const Style& style);

  // Length of the text in UTF-16 code units; 0 without a window.
  int TextLength() const;
  // Selects [start, end); positions beyond the text mean its end.
  bool SetSelection(int start, int end);
  // Scrolls the caret into view.
  bool ScrollToCaret();
  // Replaces the selection with `text` (inserts it at the caret when nothing is selected),
  // leaving the caret after it.
  bool ReplaceSelection(const CWString& text);

 protected:
  CWString ReadText(QWidget* widget) const override;
  void WriteText(QWidget* widget, const CWString& text) override;
};

namespace lanzhou::ui {

// The box's position (line breaks counted 2) of a position in Qt's plain text (line breaks
// counted 1), and back. Out-of-range positions clamp to the text.
int BoxPositionToQt(std::u16string_view qt_text, int box_position);

}  // namespace lanzhou::ui
