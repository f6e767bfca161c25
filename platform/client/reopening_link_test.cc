// Which statements a moved session may run a second time: only those that cannot change
// data. Doubt counts as "could".
#include "platform/client/reopening_link.h"

#include <gtest/gtest.h>

namespace lanzhou::client {
namespace {

TEST(CannotChangeDataTest, OnlyPlainSelectsAndSettingsMayRunTwice) {
  // Each case names a statement, its mode and the expected answer. They cover a Chinese column
  // name, leading comments, a trailing semicolon and a parenthesized union, which are all allowed.
  // Changing words hidden in a literal with a doubled quote, or in a "--" comment, are ignored.
  // The cases that fail are writes, "into" targets, lock and sequence functions, a second
  // statement, a server-run comment, an unterminated literal, empty text and an unknown mode 3.
  const struct {
    const char* statement;
    int mode;
    bool cannot_change;
  } kCases[] = {
      {"select * from InformationSheet where 附加信息 ='m3rows'", CLIENT_STATEMENT_QUERY, true},
      {"  /* usage */ SELECT 1;  ", CLIENT_STATEMENT_QUERY, true},
      {"(select 1) union (select 2)", CLIENT_STATEMENT_QUERY, true},
      {"select * from t where a = 'into nextval('';'", CLIENT_STATEMENT_QUERY, true},
      {"select * from t -- into\n where a = 1", CLIENT_STATEMENT_QUERY, true},
      {"set names gbk", CLIENT_STATEMENT_SETTING, true},
      {"insert into t values (1)", CLIENT_STATEMENT_QUERY, false},
      {"update t set a = 1", CLIENT_STATEMENT_QUERY, false},
      {"delete from t", CLIENT_STATEMENT_QUERY, false},
      {"call p()", CLIENT_STATEMENT_QUERY, false},
      {"with x as (select 1) delete from t", CLIENT_STATEMENT_QUERY, false},
      {"select * from t into outfile '/tmp/t'", CLIENT_STATEMENT_QUERY, false},
      {"select a into @v from t", CLIENT_STATEMENT_QUERY, false},
      {"select nextval(s)", CLIENT_STATEMENT_QUERY, false},
      {"select GET_LOCK('a', 1)", CLIENT_STATEMENT_QUERY, false},
      {"select 1; delete from t", CLIENT_STATEMENT_QUERY, false},
      {"select 1 /*! , sleep(1) */", CLIENT_STATEMENT_QUERY, false},
      {"select 'unterminated", CLIENT_STATEMENT_QUERY, false},
      {"", CLIENT_STATEMENT_QUERY, false},
      {"select 1", 3, false},
  };
  for (const auto& c : kCases) {
    // The statement is printed with a failure, so the case that failed can be seen.
    EXPECT_EQ(CannotChangeData(c.statement, c.mode), c.cannot_change) << c.statement;
  }
}

}  // namespace
}  // namespace lanzhou::client
