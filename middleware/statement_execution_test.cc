// Statement execution and the link close through the build's real libCLIENT.so, against a
// real lanzhou-middleware on a seeded SQLite file over TLS.
#include "middleware/statement_execution.h"

#include <gtest/gtest.h>

#include <memory>

#include "deploy/deployment.h"
#include "middleware/client_binding.h"
#include "middleware/client_out.h"
#include "middleware/library_start.h"
#include "middleware/recordset.h"
#include "platform/automation/apartment_scope.h"
#include "platform/automation/registry.h"
#include "runtime/tsan_suppressions.h"
#include "server/testing/server_process.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return LANZHOU_TSAN_CLIENT_LIBRARIES; }
#endif

namespace {

using lanzhou::middleware::Client;
using lanzhou::middleware::TheClientBinding;
namespace automation = lanzhou::automation;

const CWString kAllowance = u"select * from zuidaxiaofei where 附加信息 ='m100x60'";
const CWString kUsage = u"select * from InformationSheet where 附加信息 ='m3rows'";

class StatementExecutionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lanzhou::testing::TempDir("lz-statement");
    server_ = new lanzhou::testing::ServerProcess(dir_->path());
    std::string error;
    lanzhou::testing::ServerOptions options;
    options.sqlite_path = dir_->File("qvxf.sqlite");
    if (!lanzhou::testing::SeedSqliteFile(options.sqlite_path, &error) ||
        !server_->Start(options, &error)) {
      FAIL() << error;
    }
    if (!TheClientBinding().resolved()) {
      if (auto failure = TheClientBinding().Resolve(lanzhou::testing::BinDir())) {
        FAIL() << lanzhou::WideToUtf8(failure->description);
      }
    }
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    delete dir_;
  }

  // A session with the database opened and a connection id taken, as before a usage query.
  void SetUp() override {
    ASSERT_TRUE(TheClientBinding().resolved());
    const lanzhou::Deployment& deployment = lanzhou::CurrentDeployment();
    ASSERT_EQ(lanzhou::middleware::InitialiseClientLibrary(u"127.0.0.1", server_->port(),
                                                           deployment.deployment_integer,
                                                           u"203.0.113.9+1", deployment.ca_bundle),
              1);
    ASSERT_NE(Client().ljsjk(u"qvxf", 2), 0);
    CWString ignored;
    CLIENT_TEXT_OUT out = lanzhou::middleware::TextOutFor(&ignored);
    id_ = Client().qlj(u"qvxf", 2, &out);
    ASSERT_GT(id_, 0);
    // The recordset is made inside an apartment, which is closed again: the execution
    // opens its own for the load.
    {
      const automation::ApartmentScope apartment;
      rs_ = std::make_unique<rg_JiLuJiLei_n>();
    }
  }
  void TearDown() override {
    rs_.reset();
    rg_GuanBiZhongJianJian();
  }

  std::int32_t Execute(const CWString& statement, std::int32_t mode, std::int32_t* out_integer,
                       CWString* message = nullptr, CWString* shape = nullptr) {
    return rg_ZhiXingSQL(statement, u"qvxf", id_, mode, *rs_, {}, {}, {}, {}, message, out_integer,
                         shape);
  }

  static lanzhou::testing::TempDir* dir_;
  static lanzhou::testing::ServerProcess* server_;
  std::int32_t id_ = 0;
  std::unique_ptr<rg_JiLuJiLei_n> rs_;
};

lanzhou::testing::TempDir* StatementExecutionTest::dir_ = nullptr;
lanzhou::testing::ServerProcess* StatementExecutionTest::server_ = nullptr;

TEST_F(StatementExecutionTest, AQueryLoadsItsResultIntoTheRecordsetOnItsFirstRecord) {
  std::int32_t count = -1;
  CWString message = u"unset";
  CWString shape;
  EXPECT_EQ(Execute(kUsage, 1, &count, &message, &shape), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(message, u"");
  EXPECT_EQ(shape,
            u"select * from informationsheet where 附加信息 = ?");  // as the server matched it
  EXPECT_EQ(rs_->rg_QuJiLuShu(), 3);
  EXPECT_EQ(rs_->rg_QuZiDuanWenBen(0), u"m3rows");
  EXPECT_EQ(rs_->rg_QuZiDuanWenBen(4), u"2024/1/1");
  // The apartment was opened for the load only.
  EXPECT_FALSE(automation::ApartmentOpen());

  // The same recordset serves the next statement.
  EXPECT_EQ(Execute(kAllowance, 1, &count), 1);
  EXPECT_EQ(rs_->rg_QuJiLuShu(), 1);
  EXPECT_EQ(rs_->rg_QuZiDuanZhi(1).rg_DaoZhengShu(), 100);
}

// A statement that brings no result bytes, whether it succeeded or failed, returns the
// library's result and leaves the recordset exactly as it was: same object, same record.
TEST_F(StatementExecutionTest, NoResultBytesLeaveTheRecordsetUntouched) {
  std::int32_t count = 0;
  ASSERT_EQ(Execute(kUsage, 1, &count), 1);
  ASSERT_TRUE(rs_->rg_XiaYiTiao());  // on the second record
  const auto* object = rs_->object();

  const struct {
    const char* what;
    CWString statement;
    std::int32_t mode;
    std::int32_t result;
  } cases[] = {
      {"the character set setting", u"set names gbk", 5, 1},
      {"a statement outside the allowlist", u"select * from zuidaxiaofei", 1, 0},
      {"a second statement appended", kAllowance + u"; select 1", 1, 0},
      {"a query in the setting mode", kAllowance, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::int32_t out_integer = 77;
    CWString message;
    EXPECT_EQ(Execute(c.statement, c.mode, &out_integer, &message), c.result);
    EXPECT_EQ(out_integer, 0);
    EXPECT_EQ(message.empty(), c.result == 1);
    EXPECT_EQ(rs_->object(), object);
    EXPECT_EQ(rs_->rg_QuJiLuShu(), 3);
    EXPECT_EQ(rs_->rg_QuZiDuanWenBen(2), u"") << "the second record has a NULL IP";
    EXPECT_EQ(rs_->rg_QuZiDuanWenBen(4), u"2024/1/1 5:07:13");
  }
}

// After the link is closed every statement fails softly, and closing again does nothing.
TEST_F(StatementExecutionTest, AfterTheCloseStatementsFailAndACloseAgainIsHarmless) {
  rg_GuanBiZhongJianJian();
  rg_GuanBiZhongJianJian();
  std::int32_t count = 77;
  EXPECT_EQ(Execute(kAllowance, 1, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rs_->rg_QuJiLuShu(), 0);  // never loaded
  CWString ignored;
  CLIENT_TEXT_OUT out = lanzhou::middleware::TextOutFor(&ignored);
  EXPECT_EQ(Client().qlj(u"qvxf", 2, &out), 0);
}

}  // namespace
