#include "server/logging.h"

#include <grpc/support/log.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace lanzhou::server {
namespace {

// "%*": the line's syslog priority as sd-daemon reads it from a stream ("<3>" for an error).
class PriorityFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr const char* kPriority[] = {"<7>", "<7>", "<6>", "<4>", "<3>", "<2>", "<6>"};
    const char* p = kPriority[static_cast<int>(msg.level)];
    dest.append(p, p + std::strlen(p));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<PriorityFlag>();
  }
};

spdlog::level::level_enum GrpcLevel(gpr_log_severity s) {
  switch (s) {
    case GPR_LOG_SEVERITY_DEBUG:
      return spdlog::level::debug;
    case GPR_LOG_SEVERITY_INFO:
      return spdlog::level::info;
    default:
      return spdlog::level::err;
  }
}

void GrpcLog(gpr_log_func_args* args) {
  const char* file = args->file ? std::strrchr(args->file, '/') : nullptr;
  file = file ? file + 1 : (args->file ? args->file : "?");
  spdlog::log(GrpcLevel(args->severity), "grpc: {} ({}:{})", args->message ? args->message : "",
              file, args->line);
}

}  // namespace

bool LogsToJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream && *stream) {
    // "device:inode" of the journal's stream; it counts only while stderr is still that
    // stream (not redirected by whoever started us).
    struct stat st {};
    unsigned long long dev = 0, ino = 0;
    return std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(2, &st) == 0 &&
           st.st_dev == dev && st.st_ino == ino;
  }
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation && *invocation;
}

void StartLogging() {
  auto logger = spdlog::stderr_logger_mt("lanzhou-middleware");
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  if (LogsToJournal()) {
    formatter->add_flag<PriorityFlag>('*').set_pattern("%*%v");
  } else {
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e %z %l %v");
  }
  logger->set_formatter(std::move(formatter));
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  gpr_set_log_function(GrpcLog);
}

bool SetLogLevel(const std::string& level) {
  const spdlog::level::level_enum l = spdlog::level::from_str(level);
  if (l == spdlog::level::off && level != "off") return false;
  spdlog::set_level(l);
  // gRPC's own verbosity: its debug messages at debug and below, else its errors only.
  // GRPC_VERBOSITY in the environment still wins.
  if (!std::getenv("GRPC_VERBOSITY")) {
    gpr_set_log_verbosity(l <= spdlog::level::debug ? GPR_LOG_SEVERITY_DEBUG
                                                    : GPR_LOG_SEVERITY_ERROR);
  }
  return true;
}

}  // namespace lanzhou::server
