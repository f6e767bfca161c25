#include "server/statement_effect.h"

#include <gtest/gtest.h>

namespace lanzhou::server {
namespace {

// Each statement and whether running it twice could change what running it once did.
struct Case {
  const char* sql;
  bool cannot_change_data;
};

const Case kCases[] = {
    // Reads, as listed statements are written.
    {"select * from zuidaxiaofei where 附加信息 = ?", true},
    {"SELECT a, COUNT(*) FROM t WHERE b IN (SELECT c FROM u) GROUP BY a", true},
    {"select sleep(?), port from node", true},
    {"select concat(a, ?), date_format(now(), '%Y'), ifnull(b, 0) from t", true},
    {"select * from t where exists (select 1 from u) and x not in (1, 2)", true},
    {"select * from (select a from t) as d join u on (d.a = u.a)", true},
    {"select * from t for update", true},
    {"select row_number() over (partition by a order by b) from t", true},
    {"select * from `select` where `from` = ?", true},
    {"select @x := a from t", true},
    // Session settings, given afresh to every new connection.
    {"set names gbk", true},
    {"set session max_statement_time = 5", true},
    // Reads that write, or run what may write.
    {"select a from t into outfile '/tmp/x'", false},
    {"select a into @v from t", false},
    {"select nextval(s)", false},
    {"SELECT GET_LOCK('k', 5)", false},
    {"select release_lock('k')", false},
    {"select record_visit(?)", false},
    {"select qvxf.now()", false},
    {"select `count`(a) from t", false},
    {"select * from t procedure analyse()", false},
    {"select 1; delete from t", false},
    // Settings beyond the session.
    {"set global max_connections = 10", false},
    {"set @@global.max_connections = 10", false},
    {"set password = password('x')", false},
    {"set statement max_statement_time = 1 for delete from t", false},
    {"set default role r", false},
    // Neither a read nor a setting, or no shape at all.
    {"insert into t values (1)", false},
    {"update t set a = 1", false},
    {"call p()", false},
    {"do sleep(1)", false},
    {"(select 1)", false},
    {"select 'unterminated", false},
    {"", false},
};

TEST(StatementEffectTest, OnlyReadsAndSessionSettingsCannotChangeData) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(CannotChangeData(std::string_view(c.sql)), c.cannot_change_data);
  }
}

}  // namespace
}  // namespace lanzhou::server
