"""Prints what python3-xlrd reads from an .xls file, one tab-separated line per item.

    sheet  <index> <rows> <cols> <name>
    col    <sheet> <column> <width> <xf> <hidden>
    cell   <sheet> <row> <column> <type> <xf> <text>
    xf     <index> <horizontal> <left> <right> <top> <bottom> <pattern> <r,g,b or ->
    warn   <what xlrd logged>

Texts escape backslash, tab, CR and LF as \\\\, \\t, \\r and \\n. Exit status 2 when the
file does not open.
"""
import io
import sys

import xlrd


def esc(text):
    return (str(text).replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\r", "\\r").replace("\n", "\\n"))


def main(path):
    log = io.StringIO()
    try:
        book = xlrd.open_workbook(path, formatting_info=True, ragged_rows=True, logfile=log)
    except Exception as e:  # any failure to read is the finding
        print("error\t" + esc(repr(e)))
        return 2
    out = []
    for i in range(book.nsheets):
        sh = book.sheet_by_index(i)
        out.append("sheet\t%d\t%d\t%d\t%s" % (i, sh.nrows, sh.ncols, esc(sh.name)))
        for c, info in sorted(sh.colinfo_map.items()):
            out.append("col\t%d\t%d\t%d\t%d\t%d" % (i, c, info.width, info.xf_index, info.hidden))
        for r in range(sh.nrows):
            for c in range(sh.row_len(r)):
                cell = sh.cell(r, c)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                out.append("cell\t%d\t%d\t%d\t%d\t%d\t%s" % (i, r, c, cell.ctype, cell.xf_index,
                                                             esc(cell.value)))
    for i, xf in enumerate(book.xf_list):
        b = xf.border
        rgb = book.colour_map.get(xf.background.pattern_colour_index)
        out.append("xf\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s" % (
            i, xf.alignment.hor_align, b.left_line_style, b.right_line_style, b.top_line_style,
            b.bottom_line_style, xf.background.fill_pattern,
            "%d,%d,%d" % rgb if rgb else "-"))
    for line in log.getvalue().splitlines():
        if line.strip():
            out.append("warn\t" + esc(line))
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8", "surrogatepass"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
