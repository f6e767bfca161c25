// The start of the middleware client library for one press of the query button: the CA
// bundle is handed to the library, then cshzjj is called with the program's arguments
// (library_arguments.h).
//
// The bundle travels through the library's own setting, the environment variable
// CLIENT_CA_BUNDLE_VARIABLE (platform/client/client.h), which the library reads at cshzjj
// on the calling thread. The variable is written only when its value changes (once per
// run for a program whose deployment stays the same), and only here. Writing the environment
// while another thread reads it is undefined, so the program hands its bundle over in main(),
// before any thread starts; the write at a press then happens only for a deployment changed
// since (tests do that, with no other thread about).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text.h"

namespace lanzhou::middleware {

// Hands `ca_bundle` (a PEM file; empty: the system store) to the library for the sessions
// it opens from now on. Writes the environment when the value differs: call it before other
// threads exist, or while none of them reads the environment.
void HandCaBundleToLibrary(const std::string& ca_bundle);

// Hands `ca_bundle` (a PEM file; empty: the system store) to the library and opens a
// session with the server at `address`:`port`. Returns cshzjj's result (1: initialised);
// 0 when no library is bound.
std::int32_t InitialiseClientLibrary(const CWString& address, std::int32_t port,
                                     std::int32_t deployment_integer, const CWString& identity,
                                     const std::string& ca_bundle);

}  // namespace lanzhou::middleware
