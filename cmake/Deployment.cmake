# Checks the deployment's cache variables and turns them into one generated header,
# included only by deploy/deployment.cc.
#
# LANZHOU_CA_BUNDLE names the CA bundle on the building machine. The program is given it
# as ca.pem under share/lanzhou-query/, named relative to its own folder: installed, that
# is <prefix>/share/lanzhou-query/ca.pem beside <prefix>/bin; in the build folder,
# <build>/share/lanzhou-query/ca.pem beside <build>/bin, a link to the bundle itself.

# The installed layout, relative to the install prefix.
set(LANZHOU_INSTALL_BINDIR bin)
set(LANZHOU_INSTALL_PRIVATE_LIBDIR lib/lanzhou-query)
set(LANZHOU_INSTALL_DATADIR share/lanzhou-query)

# The demo deployment's certificates are made once per build folder, at configure time,
# so that its CA bundle exists for the tests and the demo.
if(LANZHOU_DEPLOYMENT STREQUAL "demo")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/demo/make-pki ${CMAKE_BINARY_DIR}/pki
                  RESULT_VARIABLE pki_result)
  if(NOT pki_result EQUAL 0)
    message(FATAL_ERROR "demo/make-pki failed")
  endif()
endif()

if(NOT LANZHOU_DEPLOYMENT_INTEGER MATCHES "^[1-9][0-9][0-9]$")
  message(FATAL_ERROR "deploy/${LANZHOU_DEPLOYMENT}.cmake: LANZHOU_DEPLOYMENT_INTEGER must be "
                      "three digits, not \"${LANZHOU_DEPLOYMENT_INTEGER}\"")
endif()
foreach(host LANZHOU_PRIMARY_HOST LANZHOU_FALLBACK_HOST LANZHOU_NOTICE_HOST LANZHOU_LIST_HOST
             LANZHOU_PROBE_HOST LANZHOU_SHARED_NOTE_URL)
  if("${${host}}" STREQUAL "" OR "${${host}}" MATCHES "[ \t\"\\\\]")
    message(FATAL_ERROR "deploy/${LANZHOU_DEPLOYMENT}.cmake: ${host} is empty or malformed")
  endif()
endforeach()

set(LANZHOU_CA_BUNDLE_BUILD_COPY ${CMAKE_BINARY_DIR}/${LANZHOU_INSTALL_DATADIR}/ca.pem)
if(LANZHOU_CA_BUNDLE STREQUAL "")
  set(LANZHOU_CA_BUNDLE_FROM_PROGRAM "")
  file(REMOVE ${LANZHOU_CA_BUNDLE_BUILD_COPY})
else()
  if(NOT IS_ABSOLUTE "${LANZHOU_CA_BUNDLE}" OR NOT EXISTS "${LANZHOU_CA_BUNDLE}")
    message(FATAL_ERROR "deploy/${LANZHOU_DEPLOYMENT}.cmake: the CA bundle \"${LANZHOU_CA_BUNDLE}\" "
                        "must be an absolute path to an existing PEM file")
  endif()
  file(RELATIVE_PATH LANZHOU_CA_BUNDLE_FROM_PROGRAM
       /${LANZHOU_INSTALL_BINDIR} /${LANZHOU_INSTALL_DATADIR}/ca.pem)
  # A link, so a bundle made again (demo/make-pki) is what the built program reads.
  get_filename_component(ca_copy_dir ${LANZHOU_CA_BUNDLE_BUILD_COPY} DIRECTORY)
  file(MAKE_DIRECTORY ${ca_copy_dir})
  file(CREATE_LINK ${LANZHOU_CA_BUNDLE} ${LANZHOU_CA_BUNDLE_BUILD_COPY} SYMBOLIC)
endif()

configure_file(${CMAKE_SOURCE_DIR}/deploy/deployment_values.h.in
               ${CMAKE_BINARY_DIR}/generated/deployment_values.h @ONLY)
