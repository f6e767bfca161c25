// The usage query in the real main window (offscreen), against lanzhou-middleware on a
// seeded SQLite file over TLS through the real libCLIENT.so. Log lines are read back from
// the log box, the middleware calls from the client object's event slots, workbooks with
// python3-xlrd and the expected records with the sqlite3 shell from the same file.
#include "usage/usage_query.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "integration/testing/query_rig.h"
#include "testing/files.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "usage/testing/log_messages.h"
#include "usage/usage_test_support.h"

namespace lanzhou::usage {
namespace {

namespace fs = std::filesystem;
using testing::CallTrace;
using testing::LogMessages;
using testing::MiddlewareRig;
using testing::QueryWindow;
using testing::ScopedCurrentDirectory;
using testing::UsageRow;

TEST(QuotedCode, DoublesEveryQuoteAndBackslashInsideTheQuotes) {
  const struct {
    CWString code;
    CWString quoted;
  } cases[] = {
      {u"m123", u"'m123'"},
      {u"", u"''"},
      {u"m'", u"'m'''"},
      {u"m\\", u"'m\\\\'"},
      {u"\\'", u"'\\\\'''"},
      {u"x' or '1'='1", u"'x'' or ''1''=''1'"},
      {u"岚舟\"测试", u"'岚舟\"测试'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.code));
    EXPECT_EQ(QuotedCode(c.code), c.quoted);
  }
}

// The texts the query logs.
const CWString kContact = W(CurrentDeployment().support_contact);
const CWString kNoCode = u"你没有输入要查询的附加码.如果要查询指定附加码消费笔数.请输入附加码";
const CWString kIllegalCode =
    u"你输入的附加码非法。没有这个附加码可能。或者用错了查询工具.此查询工具只能查询m开头的附加码."
    u"请检查你输的附加码。附加码不是注册码,有问题联系微信" +
    kContact;

// The lines of a query that found the code: summary, balance, the three fixed lines and,
// below a balance of 50, the two warnings.
std::vector<CWString> FoundLines(const CWString& code, int records, int allowance) {
  std::vector<CWString> lines = {
      u"附加码:" + code + u"当前一共消费了" + DecimalText(records) +
          u"条（天）------该注册码附加码最多可以消费：" + DecimalText(allowance) + u"天（条）",
      u"当前注册码附加码授权余额：" + DecimalText(allowance - records) + u"天（笔）",
      u"岚舟插件计费方法：以今天为例。如果今天5台电脑使用了该注册码和附加码。则在总天数（笔数内扣除"
      u"5"
      u"天）。今天未使用则不扣天数",
      u"请在余额低于50天（笔）之内提前联系淘宝墨禾坊或联系微信号" + kContact +
          u"续费。以免到消费完了后所有电脑会进入黑名单注册返回8。注册失败从而影响使用",
      u"岚舟使用消费明细文档。已经导出在查询同目录下请使用Excel或WPS打开消费明细查看你的注册码附加"
      u"码"
      u"使用记录",
  };
  if (allowance - records < 50) {
    lines.push_back(u"当前注册码附加码余额已经不足,请及时联系微信号 " + kContact + u" 续费");
    lines.push_back(u"警告,当前注册码余额已不足50,不能使用.因注册码消费统计有延迟请提前50续费");
  }
  return lines;
}

// The calls of the paths that end in the usual release.
const std::vector<std::string> kFoundCalls = {"take",          "statement 5 1",  "statement 1 1",
                                              "statement 1 1", "release same 1", "closed"};
const std::vector<std::string> kUnknownCodeCalls = {"take", "statement 5 1", "statement 1 1",
                                                    "closed"};

// The usage records of `code` as the sqlite3 shell reads them from `db`, in the texts the
// recordset gives: NULL as "", dates as y/m/d and h:mm:ss unless at midnight.
std::vector<UsageRow> ExpectedRows(const std::string& db, const std::string& code) {
  std::string literal;
  for (char c : code) literal += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string day =
      "cast(strftime('%Y',消费日期) as int)||'/'||cast(strftime('%m',消费日期) as int)||'/'||"
      "cast(strftime('%d',消费日期) as int)";
  const std::string time =
      "case when time(消费日期)='00:00:00' then '' else ' '||cast(strftime('%H',消费日期) as "
      "int)||strftime(':%M:%S',消费日期) end";
  const std::string sql = "select 附加信息,ifnull(机器码,''),ifnull(IP,''),消费金额," + day + "||" +
                          time + " from InformationSheet where 附加信息 ='" + literal + "'";
  std::string out;
  const int status = lanzhou::testing::RunShellCapture("sqlite3 -ascii -readonly " +
                                                           lanzhou::testing::ShellQuote(db) + " " +
                                                           lanzhou::testing::ShellQuote(sql),
                                                       &out);
  EXPECT_EQ(status, 0) << out;
  std::vector<UsageRow> rows;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\x1e', start)) != std::string::npos; start = end + 1) {
    UsageRow row;
    std::size_t field_start = start;
    for (std::size_t f = 0; f < row.size(); ++f) {
      std::size_t field_end = f + 1 < row.size() ? out.find('\x1f', field_start) : end;
      if (field_end == std::string::npos || field_end > end) field_end = end;
      row[f] = out.substr(field_start, field_end - field_start);
      field_start = field_end + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// Codes whose records exceed their allowance, added to the seeded database: "m3over" (the
// records of m3rows, allowance 1) and "m60over0" (the records of m100x60, allowance 0).
bool AddOverspentCodes(const std::string& db) {
  const std::string sql =
      "insert into zuidaxiaofei values ('m3over', 1), ('m60over0', 0);"
      "insert into InformationSheet select 'm3over',机器码,IP,消费金额,消费日期 from "
      "InformationSheet where 附加信息 = 'm3rows';"
      "insert into InformationSheet select 'm60over0',机器码,IP,消费金额,消费日期 from "
      "InformationSheet where 附加信息 = 'm100x60';";
  std::string out;
  return lanzhou::testing::RunShellCapture("sqlite3 " + lanzhou::testing::ShellQuote(db) + " " +
                                               lanzhou::testing::ShellQuote(sql),
                                           &out) == 0;
}

// One server for the suite; a window and a current directory of its own for each test.
class UsageQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new MiddlewareRig;
    std::string error;
    if (!rig_->Start(&error, {}, AddOverspentCodes)) {
      delete rig_;
      rig_ = nullptr;
      FAIL() << error;
    }
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(rig_, nullptr);
    NewWindow();
  }
  void TearDown() override {
    trace_.reset();
    window_.reset();
  }

  void NewWindow() {
    trace_.reset();
    window_ = std::make_unique<QueryWindow>();
    ASSERT_TRUE(window_->Create());
    window_->Show();
    trace_ = std::make_unique<CallTrace>(window_->rg_KeHuDuan);
  }

  struct Outcome {
    std::vector<CWString> log;
    std::vector<std::string> calls;
    std::string stderr_text;  // where a message box leaves its line
  };

  // One press as the query start makes it: the log emptied, the library connected, task 5
  // submitted; then served until the query has ended. Afterwards a session that the query
  // left open is closed, so that every trace ends with "closed".
  // `after_connect`, when given, runs between the connection and the task.
  Outcome Press(const CWString& code, int port = 0,
                const std::function<void()>& after_connect = {}) {
    Outcome outcome;
    window_->rg_FuJiaMaBianJiKuang.SetText(code);
    window_->rg_XinXiBianJiKuang.SetText(u"");
    static int identity = 0;
    EXPECT_TRUE(testing::Connect(*window_, port ? port : rig_->port(),
                                 u"203.0.113.9+" + DecimalText(++identity)));
    if (after_connect) after_connect();
    ::testing::internal::CaptureStderr();
    const bool ended = testing::RunUsageTask(*window_);
    outcome.stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    middleware::Client().gbzjj();
    outcome.calls = trace_->TakeUntilClosed();
    outcome.log = LogMessages(window_->rg_XinXiBianJiKuang.text());
    return outcome;
  }

  static MiddlewareRig* rig_;
  lanzhou::testing::TempDir dir_;
  ScopedCurrentDirectory cwd_{dir_.path()};
  std::unique_ptr<QueryWindow> window_;
  std::unique_ptr<CallTrace> trace_;
};

MiddlewareRig* UsageQueryTest::rig_ = nullptr;

constexpr char kEarlierBook[] = "an earlier workbook";

void PlaceEarlierWorkbook(const fs::path& dir) {
  std::ofstream(testing::UsageWorkbookFile(dir), std::ios::binary) << kEarlierBook;
}

// Codes of the seeded database, each in a directory that holds an earlier workbook: a code
// with records replaces it, every other outcome leaves it as it was.
TEST_F(UsageQueryTest, CodesOfTheSeededDatabase) {
  const struct {
    const char* what;
    CWString code;
    std::vector<CWString> log;
    std::vector<std::string> calls;
    bool workbook;
  } cases[] = {
      {"60 records of 100: both warnings", u"m100x60", FoundLines(u"m100x60", 60, 100), kFoundCalls,
       true},
      {"a balance of exactly 50: no warning", u"m50left", FoundLines(u"m50left", 50, 100),
       kFoundCalls, true},
      {"a balance of 49: both warnings", u"m49left", FoundLines(u"m49left", 51, 100), kFoundCalls,
       true},
      {"NULL fields", u"m3rows", FoundLines(u"m3rows", 3, 5), kFoundCalls, true},
      // A negative balance is below 50 too.
      {"records beyond the allowance: both warnings", u"m3over", FoundLines(u"m3over", 3, 1),
       kFoundCalls, true},
      {"no allowance at all: both warnings", u"m60over0", FoundLines(u"m60over0", 60, 0),
       kFoundCalls, true},
      {"no records: no workbook", u"m0rec", FoundLines(u"m0rec", 0, 100), kFoundCalls, false},
      {"an unknown code", u"m404", {kIllegalCode}, kUnknownCodeCalls, false},
      // A code differing in case or white space is another code.
      {"case and spaces count", u"M100x60 ", {kIllegalCode}, kUnknownCodeCalls, false},
      {"an empty code box: no middleware call", u"", {kNoCode}, {"closed"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lanzhou::testing::TempDir dir;
    ScopedCurrentDirectory cwd(dir.path());
    PlaceEarlierWorkbook(dir.path());

    const Outcome outcome = Press(c.code);
    EXPECT_EQ(outcome.log, c.log);
    EXPECT_EQ(outcome.calls, c.calls);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "only the workbook";
    if (c.workbook) {
      const auto book = testing::ReadUsageWorkbook(dir.path());
      ASSERT_TRUE(book);
      ASSERT_EQ(book->sheets.size(), 1u);
      EXPECT_EQ(testing::CheckUsageWorkbook(*book),
                ExpectedRows(rig_->database(), WideToUtf8(c.code)));
    } else {
      EXPECT_EQ(lanzhou::testing::ReadFileText(testing::UsageWorkbookFile(dir.path())),
                kEarlierBook);
    }
  }
}

// 70,000 records: 65,535 on the first sheet, the rest on "InformationSheet2".
TEST_F(UsageQueryTest, EveryRecordOfALargeResultIsInTheWorkbook) {
  const Outcome outcome = Press(u"m70000");
  EXPECT_EQ(outcome.log, FoundLines(u"m70000", 70000, 100000));
  EXPECT_EQ(outcome.calls, kFoundCalls);
  const auto book = testing::ReadUsageWorkbook(dir_.path());
  ASSERT_TRUE(book);
  ASSERT_EQ(book->sheets.size(), 2u);
  EXPECT_EQ(book->sheets[0].rows, 65536);
  EXPECT_EQ(book->sheets[1].rows, 70000 - 65535 + 1);
  const std::vector<UsageRow> rows = testing::CheckUsageWorkbook(*book);
  const std::vector<UsageRow> expected = ExpectedRows(rig_->database(), "m70000");
  ASSERT_EQ(rows.size(), 70000u);
  ASSERT_EQ(expected.size(), 70000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] != expected[i]) {
      ADD_FAILURE() << "record " << i + 1 << ": " << rows[i][1] << " " << rows[i][4];
      break;
    }
  }
}

// A typed code travels as the value of the statement's literal: the one seeded code with a
// quote, a backslash and Chinese text is found; hostile codes that do not exist reach the
// server as the allowed statements (no refusal, no audit line) and find nothing.
TEST_F(UsageQueryTest, CodesWithQuotesAndBackslashesChangeNoStatement) {
  const CWString seeded = W("m'岚舟\\测试&<>");
  {
    SCOPED_TRACE("the seeded code");
    const Outcome outcome = Press(seeded);
    EXPECT_EQ(outcome.log, FoundLines(seeded, 3, 10));
    EXPECT_EQ(outcome.calls, kFoundCalls);
    const auto book = testing::ReadUsageWorkbook(dir_.path());
    ASSERT_TRUE(book);
    const std::vector<UsageRow> rows = testing::CheckUsageWorkbook(*book);
    EXPECT_EQ(rows, ExpectedRows(rig_->database(), WideToUtf8(seeded)));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], WideToUtf8(seeded));
  }
  const CWString hostile[] = {
      u"m'",
      u"m\\",
      u"m\\'",
      u"x' or '1'='1",
      u"m404' union select * from zuidaxiaofei -- ",
      W("岚舟'; drop table zuidaxiaofei; --"),
      W("m'岚舟\\测试&<>'"),
      W("m''岚舟\\\\测试&<>"),
  };
  for (const CWString& code : hostile) {
    SCOPED_TRACE(WideToUtf8(code));
    const Outcome outcome = Press(code);
    EXPECT_EQ(outcome.log, std::vector<CWString>{kIllegalCode});
    EXPECT_EQ(outcome.calls, kUnknownCodeCalls);
  }
  EXPECT_EQ(rig_->Log().find("audit:"), std::string::npos) << rig_->Log();
  // The tables are still there.
  EXPECT_EQ(Press(u"m3rows").log, FoundLines(u"m3rows", 3, 5));
}

// A first query that the server refuses (here: its failed-lookup limit for the address,
// reached by one unknown code) shows only the failure box and logs nothing. The connection
// id is released and the link closed on this path too, so no id stays taken on the server.
TEST_F(UsageQueryTest, AFailingFirstQueryShowsOnlyTheBoxAndReleasesTheConnection) {
  MiddlewareRig limited;
  std::string error;
  ASSERT_TRUE(limited.Start(&error,
                            "failed_lookups_per_address_burst = 1\n"
                            "failed_lookups_per_address_per_minute = 0.001\n"
                            "failed_lookups_per_identity_burst = 0\n"))
      << error;
  const Outcome unknown = Press(u"m404", limited.port());
  EXPECT_EQ(unknown.log, std::vector<CWString>{kIllegalCode});
  EXPECT_EQ(unknown.stderr_text.find("查询失败"), std::string::npos) << unknown.stderr_text;

  const Outcome refused = Press(u"m100x60", limited.port());
  EXPECT_EQ(refused.log, std::vector<CWString>{});
  EXPECT_NE(refused.stderr_text.find("信息:: 查询失败,请检查网络"), std::string::npos)
      << refused.stderr_text;
  EXPECT_EQ(refused.calls, (std::vector<std::string>{"take", "statement 5 1", "statement 1 0",
                                                     "release same 1", "closed"}));
  EXPECT_FALSE(fs::exists(testing::UsageWorkbookFile(dir_.path())));
}

// What this process has written to its standard error so far while CaptureStderr sends it
// to a file: a message box leaves its line there when it is shown. Empty while standard
// error is not a file (a pipe is not read: that would take the output or wait for it).
std::string CapturedStderrSoFar() {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return lanzhou::testing::ReadFileText("/proc/self/fd/2");
}

// A usage statement that fails after the allowance statement succeeded (the server killed,
// or stopped until the statement's time-out, during the 70,000-record statement) ends as a
// failed allowance statement does: the failure box, the release and the close. No count,
// balance or export notice is logged, and the earlier workbook stays as it was. The box comes
// as soon as the statement has failed: with the server stopped, the release and the close
// each wait for a time-out of their own, and the box used to wait for both.
TEST_F(UsageQueryTest, AUsageStatementThatFailsShowsTheBoxAndNoCountOrBalance) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "server killed" : "server stopped");
    MiddlewareRig failing;
    std::string error;
    ASSERT_TRUE(failing.Start(&error)) << error;
    lanzhou::testing::TempDir dir;
    ScopedCurrentDirectory cwd(dir.path());
    PlaceEarlierWorkbook(dir.path());

    // The second statement's notice comes after the allowance statement has returned and
    // before the usage statement can have been answered.
    trace_->OnStatement([&failing, kill](int statements) {
      if (statements != 2) return;
      if (kill) {
        failing.server().Kill();
      } else {
        failing.server().Pause();
      }
    });
    // The calls that the library reported after the box had been shown. Once seen, the box
    // stays seen: the close may be reported after the task has ended and standard error is
    // no longer captured.
    std::vector<std::string> after_box;
    bool box_seen = false;
    trace_->OnCall([&after_box, &box_seen](const std::string& call) {
      box_seen = box_seen || CapturedStderrSoFar().find("查询失败") != std::string::npos;
      if (box_seen) after_box.push_back(call);
    });
    Outcome outcome = Press(u"m70000", failing.port());
    trace_->OnStatement({});
    trace_->OnCall({});
    failing.server().Resume();

    EXPECT_EQ(outcome.log, std::vector<CWString>{});
    EXPECT_NE(outcome.stderr_text.find("信息:: 查询失败,请检查网络"), std::string::npos)
        << outcome.stderr_text;
    // A heartbeat may fail while the server is away; it says nothing about the statements.
    const auto lost = [](const std::string& call) { return call.starts_with("lost "); };
    std::erase_if(outcome.calls, lost);
    // The failed statement's own notice may come a moment after the box.
    std::erase_if(after_box, [&lost](const std::string& call) {
      return lost(call) || call.starts_with("statement ");
    });
    EXPECT_EQ(outcome.calls,
              (std::vector<std::string>{"take", "statement 5 1", "statement 1 1", "statement 1 0",
                                        "release same 0", "closed"}));
    EXPECT_EQ(after_box, (std::vector<std::string>{"release same 0", "closed"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(lanzhou::testing::ReadFileText(testing::UsageWorkbookFile(dir.path())), kEarlierBook);
  }
}

// The entries of `dir`, sorted, as names.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of a found code whose workbook could not be saved in `dir`: the usual lines,
// then one that names the workbook's path and the reason.
std::vector<CWString> UnsavedLines(const CWString& code, int records, int allowance,
                                   const fs::path& dir, const char* reason) {
  std::vector<CWString> lines = FoundLines(code, records, allowance);
  lines.push_back(u"岚舟使用消费明细文档导出失败：" +
                  W(fs::canonical(dir).string() + "/" + WideToUtf8(kUsageWorkbookName) + ".xls") +
                  u"（" + W(reason) + u"）");
  return lines;
}

// A workbook whose name a folder holds cannot be saved: the log says so with the path and
// the reason after the usual lines, the folder and what it holds stay, no temporary file is
// left.
TEST_F(UsageQueryTest, AWorkbookBlockedByAFolderOfItsNameIsReportedNotExported) {
  const fs::path blocking = testing::UsageWorkbookFile(dir_.path());
  fs::create_directory(blocking);
  std::ofstream(blocking / "inside") << "keep";
  const Outcome outcome = Press(u"m100x60");
  EXPECT_EQ(outcome.log, UnsavedLines(u"m100x60", 60, 100, dir_.path(), "同名文件夹已存在"));
  EXPECT_EQ(outcome.calls, kFoundCalls);
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{blocking.filename()});
  EXPECT_EQ(Entries(blocking), std::vector<std::string>{"inside"});
  EXPECT_EQ(lanzhou::testing::ReadFileText(blocking / "inside"), "keep");
}

constexpr char kInsideMountNamespace[] = "LZ_USAGE_TEST_IN_MOUNT_NAMESPACE";

// Runs the current test again in a child process with a private mount namespace, where it
// can mount file systems of its own (the child sees kInsideMountNamespace set), and expects
// it to pass. Skips when no such namespace can be made here.
void RunInPrivateMountNamespace() {
  std::string out;
  const std::string unshare =
      ::geteuid() == 0 ? "unshare -m --propagation private" : "unshare -rm --propagation private";
  if (lanzhou::testing::RunShellCapture(unshare + " true", &out) != 0) {
    GTEST_SKIP() << "no private mount namespace can be made here: " << out;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const int status = lanzhou::testing::RunShellCapture(
      std::string(kInsideMountNamespace) + "=1 " + unshare + " " +
          lanzhou::testing::ShellQuote(fs::read_symlink("/proc/self/exe").string()) +
          " --gtest_filter=" + lanzhou::testing::ShellQuote(filter),
      &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A real full disk (a small tmpfs filled up) and a real read-only folder (a tmpfs mounted
// read-only), each holding an earlier workbook: the log reports the failed export with the
// path and the reason after the usual lines, and the earlier workbook stays byte for byte,
// with no temporary file beside it.
TEST_F(UsageQueryTest, AWorkbookOnAFullDiskOrAReadOnlyFolderIsReportedNotExported) {
  if (std::getenv(kInsideMountNamespace) == nullptr) {
    RunInPrivateMountNamespace();
    return;
  }
  const struct {
    const char* what;
    const char* remount;  // after the earlier workbook is in place
    bool fill;
    const char* reason;
  } cases[] = {
      {"a full disk", nullptr, true, "磁盘已满"},
      {"a read-only folder", "remount,ro", false, "文件夹只读或无写入权限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lanzhou::testing::TempDir dir;
    std::string out;
    const std::string quoted = lanzhou::testing::ShellQuote(dir.path().string());
    ASSERT_EQ(
        lanzhou::testing::RunShellCapture("mount -t tmpfs -o size=256k tmpfs " + quoted, &out), 0)
        << out;
    PlaceEarlierWorkbook(dir.path());
    std::vector<std::string> entries = {testing::UsageWorkbookFile(dir.path()).filename()};
    if (c.fill) {
      // Every block taken: the save's temporary file can be made, but not written.
      std::ofstream filler(dir.path() / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
      filler.close();
      entries.push_back("filler");
      std::sort(entries.begin(), entries.end());
    }
    if (c.remount) {
      ASSERT_EQ(lanzhou::testing::RunShellCapture(
                    std::string("mount -o ") + c.remount + " " + quoted, &out),
                0)
          << out;
    }
    {
      ScopedCurrentDirectory cwd(dir.path());
      const Outcome outcome = Press(u"m100x60");
      EXPECT_EQ(outcome.log, UnsavedLines(u"m100x60", 60, 100, dir.path(), c.reason));
      EXPECT_EQ(outcome.calls, kFoundCalls);
    }
    EXPECT_EQ(Entries(dir.path()), entries);
    EXPECT_EQ(lanzhou::testing::ReadFileText(testing::UsageWorkbookFile(dir.path())), kEarlierBook);
    EXPECT_EQ(lanzhou::testing::RunShellCapture("umount " + quoted, &out), 0) << out;
  }
}

// A connection id that the server refuses (the session already holds as many as it allows)
// ends the run at once: no statement, no release, no close, no log line, no box; the window
// keeps the failed id.
TEST_F(UsageQueryTest, AConnectionIdThatCannotBeTakenEndsTheRunSilently) {
  PlaceEarlierWorkbook(dir_.path());
  window_->rg_LianJieHao = 7;
  const Outcome outcome = Press(u"m100x60", 0, [] {
    // Every id the session may hold (the server allows 16), taken before the run.
    for (int i = 0; i < 16; ++i) ASSERT_GT(middleware::Client().qlj(u"qvxf", 2, nullptr), 0);
  });
  EXPECT_EQ(outcome.log, std::vector<CWString>{});
  EXPECT_EQ(outcome.stderr_text.find("查询失败"), std::string::npos) << outcome.stderr_text;
  std::vector<std::string> expected(16, "take");
  expected.push_back("closed");
  EXPECT_EQ(outcome.calls, expected);
  EXPECT_EQ(window_->rg_LianJieHao, 0);
  EXPECT_EQ(lanzhou::testing::ReadFileText(testing::UsageWorkbookFile(dir_.path())), kEarlierBook);
}

// Closing the window while a query runs, at several moments of a long run: the window goes
// at once (its about-to-be-destroyed handler closes the link and sends the exit notice, so
// the query may see its statement cancelled); the window object's destruction, as at
// process end, returns after the query has, without a crash or a deadlock.
TEST_F(UsageQueryTest, ClosingTheWindowWhileAQueryRunsEndsAfterTheQuery) {
  for (int delay_ms : {0, 400, 2000}) {
    SCOPED_TRACE("closed " + std::to_string(delay_ms) + " ms into the run");
    if (!window_) NewWindow();
    window_->rg_FuJiaMaBianJiKuang.SetText(u"m70000");
    ASSERT_TRUE(testing::Connect(*window_, rig_->port(), u"203.0.113.9+closing"));
    window_->rg_XianChengChi.StartPool();
    window_->rg_XianChengChi.rg_TiJiaoRenWu();
    ASSERT_TRUE(ui::PumpUntil([&] { return window_->started.load(); }));
    ui::PumpUntil([] { return false; }, delay_ms);
    window_->Close();
    ASSERT_TRUE(ui::PumpUntil([&] { return !window_->created(); }));
    trace_.reset();
    window_.reset();
  }
  // The server still serves the next run.
  NewWindow();
  EXPECT_EQ(Press(u"m3rows").log, FoundLines(u"m3rows", 3, 5));
}

}  // namespace
}  // namespace lanzhou::usage
