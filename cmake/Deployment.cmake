# Turns the deployment's cache variables into one generated header,
# included only by runtime/deployment.cc.
configure_file(${CMAKE_SOURCE_DIR}/deploy/deployment_values.h.in
               ${CMAKE_BINARY_DIR}/generated/deployment_values.h @ONLY)

# The demo deployment's certificates are made once per build folder, at configure time,
# so that the CA bundle compiled in above exists for the tests and the demo.
if(LANZHOU_DEPLOYMENT STREQUAL "demo")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/demo/make-pki ${CMAKE_BINARY_DIR}/pki
                  RESULT_VARIABLE pki_result)
  if(NOT pki_result EQUAL 0)
    message(FATAL_ERROR "demo/make-pki failed")
  endif()
endif()
