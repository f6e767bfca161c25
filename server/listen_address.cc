/*
 * Checks a listening address by its text alone. The port is split off at the last colon and read
 * as at most five digits. The host is then taken as a bracketed IPv6 address, as a dotted IPv4
 * address (both decided by inet_pton) or as a host name. Each refusal fills error and quotes the
 * whole address.
 */
#include "server/listen_address.h"

#include <arpa/inet.h>

#include <cctype>

namespace lanzhou::server {
namespace {

bool IsHostName(std::string_view host) {
  // Labels of letters, digits and hyphens, separated by dots, none empty.
  size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  // A host that ends in a dot ("a.") or is empty ends on an empty label and fails.
  return label > 0;
}

}  // namespace

bool CheckListenAddress(std::string_view address, std::string* error) {
  const std::string quoted = "\"" + std::string(address) + "\"";
  // The split uses the last colon because an IPv6 host holds colons of its own: "[::1]:7000"
  // splits into "[::1]" and "7000".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    *error = quoted + " has no port (HOST:PORT, e.g. 127.0.0.1:7000)";
    return false;
  }
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // Five digits at most keeps value small before the range check; "99999" passes here and is
  // refused below.
  if (port.empty() || port.size() > 5) {
    *error = quoted + ": the port must be a number from 0 to 65535";
    return false;
  }
  long value = 0;
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      *error = quoted + ": the port must be a number from 0 to 65535";
      return false;
    }
    value = value * 10 + (c - '0');
  }
  if (value > 65535) {
    *error = quoted + ": port " + std::string(port) + " is out of range (0 to 65535)";
    return false;
  }
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buf) == 1) return true;
    *error = quoted + ": " + inner + " is not an IPv6 address";
    return false;
  }
  if (host.empty()) {
    *error = quoted + " has no address before the port (0.0.0.0 listens on every IPv4 address)";
    return false;
  }
  const std::string h(host);
  // A colon left in an unbracketed host is an IPv6 address written without brackets.
  if (h.find(':') != std::string::npos) {
    *error = quoted + ": an IPv6 address goes in brackets, e.g. [::1]:7000";
    return false;
  }
  const bool all_digits_and_dots = h.find_first_not_of("0123456789.") == std::string::npos;
  if (all_digits_and_dots ? inet_pton(AF_INET, h.c_str(), buf) == 1 : IsHostName(h)) return true;
  *error =
      quoted + ": " + h + (all_digits_and_dots ? " is not an IPv4 address" : " is not a host name");
  return false;
}

}  // namespace lanzhou::server
