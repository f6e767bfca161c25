# The module graph, stated in the build: each library sees its own headers and the public
# headers of the libraries it links, nothing else of this tree. An include of a header from
# a module that is not linked fails with "No such file or directory".
#
# lanzhou_library_headers(target [PUBLIC header ...] [PRIVATE header ...])
# Names every header of `target` (paths relative to the calling CMakeLists.txt; no globs).
# At configure time each is staged as a symbolic link at its path under the source root,
#   <build>/include/<target>/public/<path>    the headers that users of `target` include
#   <build>/include/<target>/private/<path>   the headers only `target` itself includes
# so that `#include "server/config.h"` keeps its spelling. The target gets the public stage
# as a usage requirement (INTERFACE for a header-only library) and the private stage for its
# own sources. The stage is made anew at every configure: a header taken off a list is gone.
function(lanzhou_library_headers target)
  cmake_parse_arguments(H "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(H_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lanzhou_library_headers(${target}): unexpected ${H_UNPARSED_ARGUMENTS}")
  endif()
  set(stage ${CMAKE_BINARY_DIR}/include/${target})
  # Removes the links themselves, never what they point to.
  file(REMOVE_RECURSE ${stage})
  foreach(scope PUBLIC PRIVATE)
    string(TOLOWER ${scope} part)
    file(MAKE_DIRECTORY ${stage}/${part})
    foreach(header IN LISTS H_${scope})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      if(NOT EXISTS ${source} OR IS_DIRECTORY ${source})
        message(FATAL_ERROR "lanzhou_library_headers(${target}): no header ${source}")
      endif()
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${source})
      get_filename_component(folder ${stage}/${part}/${path} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${source} ${stage}/${part}/${path} SYMBOLIC)
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${stage}/public)
  else()
    target_include_directories(${target} PUBLIC ${stage}/public PRIVATE ${stage}/private)
  endif()
  set_property(TARGET ${target} PROPERTY LANZHOU_PRIVATE_HEADERS ${stage}/private)
endfunction()

# lanzhou_private_headers_of(target library ...)
# For a test or benchmark in a library's own folder that checks the library's insides:
# `target` also sees the private headers of each `library`.
function(lanzhou_private_headers_of target)
  foreach(library IN LISTS ARGN)
    target_include_directories(${target} PRIVATE
                               $<TARGET_PROPERTY:${library},LANZHOU_PRIVATE_HEADERS>)
  endforeach()
endfunction()
