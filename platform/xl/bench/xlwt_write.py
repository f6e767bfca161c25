"""Writes the benchmark's sheet with python3-xlwt and prints the seconds it took.

    xlwt_write.py <rows> <output.xls>

The texts are those of xl_bench: column c of row r holds PREFIXES[c] + "第" + r + "行".
"""
import sys
import time

import xlwt

PREFIXES = ["附加码", "机器码", "地址", "消费金额", "消费日期"]


def main(rows, path):
    start = time.perf_counter()
    book = xlwt.Workbook(encoding="utf-8")
    sheet = book.add_sheet("InformationSheet")
    for r in range(rows):
        row = sheet.row(r)
        for c, prefix in enumerate(PREFIXES):
            row.write(c, prefix + "第" + str(r) + "行")
    book.save(path)
    print("%.6f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
