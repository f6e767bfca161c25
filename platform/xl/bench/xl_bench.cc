// Writes 65,535 rows of five distinct Chinese texts (the largest usage sheet) three ways,
// each in a child process so that its peak memory is its own:
//   xl    - lz_xl: book, sheet, one text cell per field, save (temporary file, rename);
//   xlwt  - python3-xlwt writing the same cells (the script times itself);
//   csv   - the same texts as UTF-8 CSV through a buffered stdio stream, once plainly and
//           once flushed to the disk before it closes, as lz_xl's save does.
// Every writer builds its texts on the fly from the same formula. Prints a Markdown table
// of the median and best times and the largest peak resident size over the runs.
//
// Usage: xl_bench [rows] [runs]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/xl/xl.h"

namespace {

namespace fs = std::filesystem;

constexpr int kColumns = 5;
const char16_t* const kPrefixes[kColumns] = {u"附加码", u"机器码", u"地址", u"消费金额",
                                             u"消费日期"};

// prefix + "第" + decimal row + "行", the texts of xlwt_write.py.
void CellText(int row, int col, std::u16string& out) {
  out = kPrefixes[col];
  out += u'第';
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", row);
  out.append(digits, digits + n);
  out += u'行';
}

void AppendUtf8(std::u16string_view text, std::string& out) {
  for (char16_t c : text) {  // the benchmark's texts have no surrogate pairs
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double WriteXl(int rows, const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  XlBookHandle book = xlCreateBookCW();
  XlSheetHandle sheet = xlBookAddSheetW(book, u"InformationSheet", nullptr);
  std::u16string text;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      CellText(r, c, text);
      if (xlSheetWriteStrW(sheet, r, c, text.c_str(), nullptr) == 0) std::exit(3);
    }
  }
  if (xlBookSaveW(book, file.u16string().c_str()) == 0) std::exit(3);
  xlBookReleaseW(book);
  return Seconds(std::chrono::steady_clock::now() - start);
}

double WriteCsv(int rows, const fs::path& file, bool sync) {
  const auto start = std::chrono::steady_clock::now();
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::exit(3);
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  std::u16string text;
  std::string line;
  for (int r = 0; r < rows; ++r) {
    line.clear();
    for (int c = 0; c < kColumns; ++c) {
      CellText(r, c, text);
      if (c > 0) line += ',';
      AppendUtf8(text, line);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  if (sync && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)) std::exit(3);
  if (std::fclose(f) != 0) std::exit(3);
  return Seconds(std::chrono::steady_clock::now() - start);
}

double WriteXlwt(int rows, const fs::path& file) {
  const std::string command = std::string(LANZHOU_XL_PYTHON) + " " + LANZHOU_XL_XLWT_SCRIPT + " " +
                              std::to_string(rows) + " '" + file.string() + "'";
  // exec keeps the measured child the Python process itself.
  execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
  std::exit(4);
}

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
  std::uintmax_t file_bytes = 0;
};

// Runs `writer` in a child; its time comes back through a pipe (or, for xlwt, the
// child's own output), its peak resident size from the kernel.
template <class Writer>
Sample Measure(Writer writer, int rows, const fs::path& file) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(2);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    const double seconds = writer(rows, file);
    std::printf("%.6f\n", seconds);
    std::fflush(stdout);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string reply;
  char buffer[64];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (reply.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a writer failed (status %d): %s\n", status, reply.c_str());
    std::exit(1);
  }
  return {std::atof(reply.c_str()), usage.ru_maxrss, fs::file_size(file)};
}

struct Row {
  const char* name;
  std::vector<Sample> samples;
  std::vector<double> sorted_times() const {
    std::vector<double> t;
    for (const Sample& s : samples) t.push_back(s.seconds);
    std::sort(t.begin(), t.end());
    return t;
  }
  double median() const { return sorted_times()[samples.size() / 2]; }
  double best() const { return sorted_times().front(); }
  long peak() const {
    long p = 0;
    for (const Sample& s : samples) p = std::max(p, s.peak_kib);
    return p;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 65535;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("xl_bench." + std::to_string(getpid()));
  fs::create_directories(dir);

  Row xl{"lz_xl (.xls)", {}}, xlwt{"python3-xlwt (.xls)", {}}, csv{"buffered CSV", {}},
      csv_sync{"buffered CSV + fsync", {}};
  const auto plain_csv = [](int n, const fs::path& f) { return WriteCsv(n, f, false); };
  const auto synced_csv = [](int n, const fs::path& f) { return WriteCsv(n, f, true); };
  for (int i = 0; i < runs; ++i) {
    xl.samples.push_back(Measure(WriteXl, rows, dir / "xl.xls"));
    csv.samples.push_back(Measure(plain_csv, rows, dir / "plain.csv"));
    csv_sync.samples.push_back(Measure(synced_csv, rows, dir / "synced.csv"));
    xlwt.samples.push_back(Measure(WriteXlwt, rows, dir / "xlwt.xls"));
  }

  std::printf("%d rows x %d distinct text cells, %d runs each\n\n", rows, kColumns, runs);
  std::printf(
      "| writer | median time (s) | best time (s) | peak memory (MiB) | file (MiB) |\n"
      "|---|---|---|---|---|\n");
  for (const Row* r : {&xl, &xlwt, &csv, &csv_sync}) {
    std::printf("| %s | %.3f | %.3f | %.1f | %.1f |\n", r->name, r->median(), r->best(),
                r->peak() / 1024.0, r->samples.back().file_bytes / 1048576.0);
  }
  std::printf(
      "\nxlwt / lz_xl: %.1fx (median), %.1fx (best); lz_xl / CSV: %.2fx (median), %.2fx (best)\n",
      xlwt.median() / xl.median(), xlwt.best() / xl.best(), xl.median() / csv.median(),
      xl.best() / csv.best());
  fs::remove_all(dir);
  return 0;
}
