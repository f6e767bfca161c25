// The deployment values: host names, the shared-note address, the support contact, the
// middleware's deployment integer and the CA bundle. They are compiled in from
// deploy/<name>.cmake; the program reads no configuration file, registry or command line.
// The CA bundle is compiled in relative to the program's folder (the installed layout's
// "../share/lanzhou-query/ca.pem"), so a program in its build folder and an installed one
// each find their own.
#pragma once

#include <cstdint>
#include <string>

namespace lanzhou {

struct Deployment {
  std::string primary_host;     // host[:port] of the primary configuration server
  std::string fallback_host;    // host[:port] of the fallback configuration server
  std::string seller_site;      // the seller's web site host, the fallback's header line
  std::string notice_host;      // host[:port] of the startup notice
  std::string list_host;        // host[:port] of the hyperlink target list
  std::string shared_note_url;  // https address of the shared-note page
  std::string probe_host;       // public address service host (TCP port 6666)
  std::string support_contact;  // the support contact's messenger ID
  std::int32_t deployment_integer = 0;
  std::string ca_bundle;  // PEM bundle that TLS peers are checked against (absolute); empty: system
  std::uint16_t probe_port = 6666;
};

// The values in force. Read on any thread once start-up has finished.
const Deployment& CurrentDeployment();

// Replaces the values in force; only before any thread reads them (tests and start-up).
void SetDeployment(const Deployment& values);

// The values compiled into this build, with the CA bundle taken from the folder of the
// running program's executable.
Deployment CompiledDeployment();

// `path` as an absolute path: a relative one is taken from `program_folder` (and
// normalised); an absolute or empty one is returned as it is.
std::string ProgramRelativePath(const std::string& path, const std::string& program_folder);

}  // namespace lanzhou
