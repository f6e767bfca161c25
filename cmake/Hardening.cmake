# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on
# (stack protector, _FORTIFY_SOURCE, format checks, RELRO with immediate binding), and
# position-independent executables, for the builds that are packaged: the optimised types
# (_FORTIFY_SOURCE needs optimisation) without a sanitizer (whose runtime replaces the
# checked functions). The build type keeps choosing optimisation and debug information.
# Sets LANZHOU_HARDENED.
set(LANZHOU_HARDENED OFF)
if(NOT LANZHOU_SANITIZE STREQUAL "" OR
   NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  return()
endif()
set(LANZHOU_HARDENED ON)

find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g)$")
  set(deb_${kind} ${flags})
endforeach()
message(STATUS "Hardening (dpkg-buildflags): ${deb_CPPFLAGS} ${deb_CXXFLAGS} ${deb_LDFLAGS}")
add_compile_options(${deb_CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${deb_CFLAGS}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${deb_CXXFLAGS}>")
add_link_options(${deb_LDFLAGS})

# Executables linked with -pie (CMAKE_POSITION_INDEPENDENT_CODE compiles them for it).
include(CheckPIESupported)
check_pie_supported()
