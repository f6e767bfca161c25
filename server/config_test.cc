#include "server/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lanzhou::server {
namespace {

TEST(ConfigTest, TheExampleConfigurationLoads) {
  const char* src = std::getenv("LANZHOU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string path = std::string(src) + "/server/lanzhou-middleware.example.toml";
  ServerConfig c;
  std::string error;
  ASSERT_TRUE(LoadConfig(path, &c, &error)) << error;
  EXPECT_EQ(c.listen, "127.0.0.1:7000");
  EXPECT_EQ(c.deployment_integer, 527);
  ASSERT_EQ(c.databases.count("qvxf"), 1u);
  EXPECT_EQ(c.databases["qvxf"].backend, "sqlite");
  EXPECT_TRUE(std::filesystem::path(c.databases["qvxf"].path).is_absolute());
  EXPECT_EQ(c.statements.size(), 3u);
  EXPECT_TRUE(c.statements[0].lookup);
  EXPECT_EQ(c.statements[2].mode, StatementMode::kSetting);
}

TEST(ConfigTest, MistakesAreReported) {
  const std::string db = "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x.sqlite\"\n";
  struct Case {
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"[server\n", "line"},
      {"", "no [databases"},
      {"[databases.qvxf]\nbackend = \"oracle\"\n", "backend"},
      {"[databases.qvxf]\nbackend = \"sqlite\"\n", "path"},
      {"[databases.qvxf]\nbackend = \"mariadb\"\nuser = \"u\"\n", "host or a socket"},
      {"[databases.qvxf]\nbackend = \"mariadb\"\nhost = \"h\"\npassword = \"secret\"\n",
       "password_env or password_file"},
      {db + "[server]\ndeployment_integer = \"527\"\n", "wrong type"},
      {db + "[[statements]]\ntext = \"delete from t\"\n", "select"},
      {db + "[[statements]]\ntext = \"select 1\"\nmode = \"write\"\n", "mode"},
      {db + "[[statements]]\ndatabase = \"other\"\ntext = \"select 1\"\n", "unknown database"},
      {db + "[server]\nsession_idle_seconds = 0\n", "above 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConfig config;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, "/base", &config, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lz-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

TEST_F(PasswordTest, ComesFromTheEnvironmentOrAPrivateFile) {
  DatabaseConfig d;
  std::string pw, error;
  EXPECT_TRUE(ReadPassword(d, &pw, &error));
  EXPECT_EQ(pw, "");

  d.password_env = "LZ_CONFIG_TEST_PASSWORD";
  unsetenv("LZ_CONFIG_TEST_PASSWORD");
  EXPECT_FALSE(ReadPassword(d, &pw, &error));
  setenv("LZ_CONFIG_TEST_PASSWORD", "from-env", 1);
  EXPECT_TRUE(ReadPassword(d, &pw, &error));
  EXPECT_EQ(pw, "from-env");

  d.password_env.clear();
  d.password_file = Write("private", "from-file\n", 0600);
  EXPECT_TRUE(ReadPassword(d, &pw, &error)) << error;
  EXPECT_EQ(pw, "from-file");

  d.password_file = Write("shared", "readable\n", 0644);
  EXPECT_FALSE(ReadPassword(d, &pw, &error));
  EXPECT_EQ(error.find("readable\n"), std::string::npos);
  d.password_file = dir_ + "/missing";
  EXPECT_FALSE(ReadPassword(d, &pw, &error));
}

}  // namespace
}  // namespace lanzhou::server
