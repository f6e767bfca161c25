// The demo schema and its seeded codes (listed in server/README.md).
#pragma once

#include <string>
#include <vector>

#include "server/config.h"

namespace lanzhou::server {

struct DemoCode {
  std::string code;
  int allowance;    // field position 1 of zuidaxiaofei
  int records;      // rows in InformationSheet
  bool with_nulls;  // the second record has no machine code and no IP
};

// The seeded codes, in the order they are written.
const std::vector<DemoCode>& DemoCodes();

// One usage record of a demo code, k counting from 0: machine code, IP (empty optional for
// NULL), amount and date "yyyy-mm-dd hh:mm:ss". Record 0 is at midnight.
struct DemoRecord {
  std::string machine_code;
  std::string ip;
  bool null_machine_and_ip = false;
  int amount = 1;
  std::string date;
};
DemoRecord DemoRecordOf(const DemoCode& code, int k);

// What seeding does where data is already: refuse and change nothing, or replace it.
enum class Existing { kRefuse, kReplace };

// Writes a fresh SQLite file at `path`, put in place atomically (by rename). A file already
// there that is not empty is replaced only with Existing::kReplace.
bool SeedSqlite(const std::string& path, Existing existing, std::string* error);

// Creates the two tables in the configured MariaDB database and fills them. Tables of those
// names already there are dropped first only with Existing::kReplace.
bool SeedMariadb(const DatabaseConfig& db, Existing existing, std::string* error);

}  // namespace lanzhou::server
