# The local demo deployment: every service on loopback, certificates made at set-up
# (demo/pki) under the build folder.
set(LANZHOU_PRIMARY_HOST "localhost:8443" CACHE STRING "Primary configuration server (host[:port])")
set(LANZHOU_FALLBACK_HOST "localhost:8443" CACHE STRING "Fallback configuration server (host[:port])")
set(LANZHOU_SELLER_SITE "shop.lanzhou.localhost" CACHE STRING "Seller's web site host, the fallback's header line")
set(LANZHOU_NOTICE_HOST "localhost:8443" CACHE STRING "Startup notice server (host[:port])")
set(LANZHOU_LIST_HOST "localhost:8443" CACHE STRING "Hyperlink target list server (host[:port])")
set(LANZHOU_SHARED_NOTE_URL "https://localhost:8443/s/demo-note" CACHE STRING "Shared-note page address")
set(LANZHOU_PROBE_HOST "localhost" CACHE STRING "Public address service host (port 6666)")
set(LANZHOU_SUPPORT_CONTACT "lanzhou-demo" CACHE STRING "Support contact's messenger ID")
set(LANZHOU_APP_ID "localhost.lanzhou.query" CACHE STRING "AppStream component id (reverse domain)")
set(LANZHOU_DEPLOYMENT_INTEGER "527" CACHE STRING "The middleware deployment's three-digit integer")
set(LANZHOU_CA_BUNDLE "${CMAKE_BINARY_DIR}/pki/ca.crt" CACHE STRING
    "CA bundle (PEM) shipped with the program for TLS; empty: the system store")
