#include "usage/usage_query.h"

#include <memory>

#include "middleware/client_binding.h"
#include "middleware/client_out.h"
#include "middleware/library_arguments.h"
#include "middleware/recordset.h"
#include "middleware/statement_execution.h"
#include "platform/automation/apartment_scope.h"
#include "usage/export_failure.h"
#include "usage/usage_workbook.h"

namespace lanzhou::usage {

namespace {

constexpr std::int32_t kSuccess = 1;
constexpr std::int32_t kLowBalance = 50;
std::int32_t TakeConnection() {
  const auto& client = middleware::Client();
  if (client.qlj == nullptr) return 0;
  CWString ignored;
  CLIENT_TEXT_OUT out = middleware::TextOutFor(&ignored);
  return client.qlj(middleware::kDatabase, middleware::kConnectionMode, &out);
}

// Releases the connection id and closes the link: the end of every run that got that far.
void ReleaseAndClose(std::int32_t connection_id) {
  const auto& client = middleware::Client();
  if (client.sflj != nullptr)
    client.sflj(middleware::kDatabase, connection_id, middleware::kConnectionMode,
                middleware::kReleaseReserved, middleware::kReleaseTimeoutMs);
  rg_GuanBiZhongJianJian();
}

// The end of a run whose statement failed: the failure box and nothing in the log. The box
// comes first: the release and the close wait for a server that did not answer the statement
// each for its own time-out. The id and the link are given back afterwards, so that a server
// session does not keep one connection id per failed press.
void FailQuery(UsageQueryWindow& window, std::int32_t connection_id) {
  window.ShowQueryFailure();
  ReleaseAndClose(connection_id);
}

// 32-bit signed difference that wraps instead of overflowing.
std::int32_t WrappingDifference(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

CWString QuotedCode(std::u16string_view code) {
  CWString quoted;
  quoted.reserve(code.size() + 2);
  quoted.push_back(u'\'');
  for (char16_t c : code) {
    if (c == u'\'' || c == u'\\') quoted.push_back(c);
    quoted.push_back(c);
  }
  quoted.push_back(u'\'');
  return quoted;
}

std::int32_t RunUsageQuery(UsageQueryWindow& window, const CWString& support_contact) {
  if (window.ReadCode().empty()) {
    window.Log(u"你没有输入要查询的附加码.如果要查询指定附加码消费笔数.请输入附加码");
    return 0;
  }

  const std::int32_t connection_id = TakeConnection();
  window.StoreConnectionId(connection_id);
  if (connection_id <= 0) return 0;

  // The worker's apartment, open while the query's recordset lives: declared before the
  // recordset, so that it closes after the recordset is gone.
  const automation::ApartmentScope apartment;
  auto recordset = std::make_unique<rg_JiLuJiLei_n>();
  const CWString quoted = QuotedCode(window.ReadCode());

  rg_ZhiXingSQL(u"set names gbk", middleware::kDatabase, connection_id, middleware::kSettingMode,
                *recordset);

  const std::int32_t found =
      rg_ZhiXingSQL(u"select * from zuidaxiaofei where 附加信息 =" + quoted, middleware::kDatabase,
                    connection_id, middleware::kQueryMode, *recordset);
  if (found != kSuccess) {
    FailQuery(window, connection_id);
    return 0;
  }

  if (recordset->rg_QuJiLuShu() <= 0) {
    window.Log(
        u"你输入的附加码非法。没有这个附加码可能。或者用错了查询工具.此查询工具只能查询m开头的"
        u"附加码.请检查你输的附加码。附加码不是注册码,有问题联系微信" +
        support_contact);
    recordset->rg_GuanBi();
    rg_GuanBiZhongJianJian();
    return 0;
  }

  const std::int32_t allowance = recordset->rg_QuZiDuanZhi(1).rg_DaoZhengShu();
  recordset->rg_GuanBi();

  // A failed execution leaves the closed recordset, whose count reads 0 as an empty result's
  // does: only the execution's result tells the two apart, and no count, balance or workbook
  // may come from a result that was never read.
  const std::int32_t listed =
      rg_ZhiXingSQL(u"select * from InformationSheet where 附加信息 =" + quoted,
                    middleware::kDatabase, connection_id, middleware::kQueryMode, *recordset);
  if (listed != kSuccess) {
    FailQuery(window, connection_id);
    return 0;
  }
  const std::int32_t records = recordset->rg_QuJiLuShu();

  window.Log(u"附加码:" + window.ReadCode() + u"当前一共消费了" + DecimalText(records) +
             u"条（天）------该注册码附加码最多可以消费：" + DecimalText(allowance) + u"天（条）");
  const std::int32_t balance = WrappingDifference(allowance, records);
  window.Log(u"当前注册码附加码授权余额：" + DecimalText(balance) + u"天（笔）");
  window.Log(
      u"岚舟插件计费方法：以今天为例。如果今天5台电脑使用了该注册码和附加码。则在总天数（笔数内扣"
      u"除5天）。今天未使用则不扣天数");
  window.Log(u"请在余额低于50天（笔）之内提前联系淘宝墨禾坊或联系微信号" + support_contact +
             u"续费。以免到消费完了后所有电脑会进入黑名单注册返回8。注册失败从而影响使用");
  window.Log(
      u"岚舟使用消费明细文档。已经导出在查询同目录下请使用Excel或WPS打开消费明细查看你的注册码附加"
      u"码使用记录");
  if (balance < kLowBalance) {
    window.Log(u"当前注册码附加码余额已经不足,请及时联系微信号 " + support_contact + u" 续费");
    window.Log(u"警告,当前注册码余额已不足50,不能使用.因注册码消费统计有延迟请提前50续费");
  }

  if (records > 0) {
    const int error = ExportUsageWorkbook(*recordset, records);
    if (error != 0) window.Log(ExportFailureMessage(UsageWorkbookPath(), error));
  }

  recordset->rg_GuanBi();
  ReleaseAndClose(connection_id);
  return 0;
}

}  // namespace lanzhou::usage
