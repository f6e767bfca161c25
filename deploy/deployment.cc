/*
 * Holds the deployment values in force in one function-local static, which is filled from the
 * compiled values on first use. CurrentDeployment reads that static and SetDeployment overwrites
 * it. CompiledDeployment copies the build's macros and resolves the CA bundle against the running
 * executable's folder through ProgramRelativePath.
 */
#include "deploy/deployment.h"

#include <filesystem>
#include <system_error>

#include "deployment_values.h"

namespace lanzhou {
namespace {

// The folder of the running executable (the program, or a test program); empty when the
// link cannot be read.
std::string ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}

Deployment& Current() {
  static Deployment values = CompiledDeployment();
  return values;
}
}  // namespace

Deployment CompiledDeployment() {
  Deployment d;
  d.primary_host = LANZHOU_PRIMARY_HOST;
  d.fallback_host = LANZHOU_FALLBACK_HOST;
  d.seller_site = LANZHOU_SELLER_SITE;
  d.notice_host = LANZHOU_NOTICE_HOST;
  d.list_host = LANZHOU_LIST_HOST;
  d.shared_note_url = LANZHOU_SHARED_NOTE_URL;
  d.probe_host = LANZHOU_PROBE_HOST;
  d.support_contact = LANZHOU_SUPPORT_CONTACT;
  d.deployment_integer = LANZHOU_DEPLOYMENT_INTEGER;
  d.ca_bundle = ProgramRelativePath(LANZHOU_CA_BUNDLE, ExecutableFolder());
  return d;
}

const Deployment& CurrentDeployment() { return Current(); }

void SetDeployment(const Deployment& values) { Current() = values; }

std::string ProgramRelativePath(const std::string& path, const std::string& program_folder) {
  const std::filesystem::path p(path);
  // A relative path is joined to the folder and normalised: "../share/x/ca.pem" with "/usr/bin"
  // gives "/usr/share/x/ca.pem". If the folder is empty, because /proc/self/exe could not be read,
  // the result stays relative.
  if (path.empty() || p.is_absolute()) return path;
  return (std::filesystem::path(program_folder) / p).lexically_normal().string();
}

}  // namespace lanzhou
