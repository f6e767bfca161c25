# A real deployment: copy this file to deploy/<name>.cmake, replace every value, and build
# with -DLANZHOU_DEPLOYMENT=<name> in a fresh build folder (the values are cache variables,
# so a folder configured before keeps its old ones; -D<VARIABLE>=... changes one there).
# The values are compiled into the program: the program reads no configuration file.
#
# Every host is "name[:port]" (port 443 when absent) and must be reachable by the
# customers; every HTTPS server must present a certificate for that name that the CA bundle
# below (or, without one, the system's store) vouches for. The configuration check at the
# end of this file refuses the placeholders, so a copy left unedited does not build.

# The configuration text (its "中间件" line names the middleware's address and port),
# asked at the primary host first and at the fallback host when that fails.
set(LANZHOU_PRIMARY_HOST "config.example.com" CACHE STRING "Primary configuration server (host[:port])")
set(LANZHOU_FALLBACK_HOST "config-backup.example.com" CACHE STRING "Fallback configuration server (host[:port])")
# The seller's web site host, sent as the fallback request's header line.
set(LANZHOU_SELLER_SITE "shop.example.com" CACHE STRING "Seller's web site host, the fallback's header line")
# The startup notice and the hyperlink target list.
set(LANZHOU_NOTICE_HOST "config.example.com" CACHE STRING "Startup notice server (host[:port])")
set(LANZHOU_LIST_HOST "config.example.com" CACHE STRING "Hyperlink target list server (host[:port])")
# The shared-note page, the last source of the configuration text.
set(LANZHOU_SHARED_NOTE_URL "https://notes.example.com/s/your-note" CACHE STRING "Shared-note page address")
# The public address service (TCP port 6666) that tells a client its public address.
set(LANZHOU_PROBE_HOST "probe.example.com" CACHE STRING "Public address service host (port 6666)")
# The messenger ID that the program shows customers for support.
set(LANZHOU_SUPPORT_CONTACT "your-support-id" CACHE STRING "Support contact's messenger ID")
# The AppStream id of the packaged program: the seller's domain reversed, then the program.
set(LANZHOU_APP_ID "com.example.query" CACHE STRING "AppStream component id (reverse domain)")
# The integer every client presents to the middleware: the same value as
# deployment_integer in the server's [server] table (/etc/lanzhou/lanzhou-middleware.toml).
# Three digits, not starting with 0.
set(LANZHOU_DEPLOYMENT_INTEGER "000" CACHE STRING "The middleware deployment's three-digit integer")
# The CA bundle (PEM) that the deployment's HTTPS servers and the middleware's certificate
# chain up to, as an absolute path on the building machine. It is shipped as
# share/lanzhou-query/ca.pem and is then the only CA the program trusts. Empty: the
# system's store (servers with certificates from a public CA).
set(LANZHOU_CA_BUNDLE "" CACHE STRING
    "CA bundle (PEM) shipped with the program for TLS; empty: the system store")

foreach(value LANZHOU_PRIMARY_HOST LANZHOU_FALLBACK_HOST LANZHOU_SELLER_SITE
              LANZHOU_NOTICE_HOST LANZHOU_LIST_HOST LANZHOU_SHARED_NOTE_URL LANZHOU_PROBE_HOST
              LANZHOU_SUPPORT_CONTACT LANZHOU_APP_ID)
  if("${${value}}" MATCHES "example|your-")
    message(FATAL_ERROR "deploy/${LANZHOU_DEPLOYMENT}.cmake: ${value} is still the template's "
                        "placeholder \"${${value}}\"")
  endif()
endforeach()
