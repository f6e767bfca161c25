# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on
# (stack protector, _FORTIFY_SOURCE, format checks, RELRO with immediate binding), and
# position-independent executables, for every build without a sanitizer (whose runtime
# replaces the checked functions): the packages of the debug build that the tests make carry
# the same hardening as the release build's. _FORTIFY_SOURCE needs optimisation: only the
# optimised types get it (and the source paths mapped away from the debug information). The
# build type keeps choosing optimisation and debug information.
# Sets LANZHOU_HARDENED and LANZHOU_FORTIFIED.
set(LANZHOU_HARDENED OFF)
set(LANZHOU_FORTIFIED OFF)
if(NOT LANZHOU_SANITIZE STREQUAL "")
  return()
endif()
set(LANZHOU_HARDENED ON)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(LANZHOU_FORTIFIED ON)
endif()

find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g)$")
  if(NOT LANZHOU_FORTIFIED)
    list(FILTER flags EXCLUDE REGEX "^-(D_FORTIFY_SOURCE=.*|ffile-prefix-map=.*)$")
  endif()
  set(deb_${kind} ${flags})
endforeach()
message(STATUS "Hardening (dpkg-buildflags): ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
add_compile_options(${deb_CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${deb_CFLAGS}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${deb_CXXFLAGS}>")
add_link_options(${deb_LDFLAGS})

# Executables linked with -pie (CMAKE_POSITION_INDEPENDENT_CODE compiles them for it).
include(CheckPIESupported)
check_pie_supported()
