# Run by CPack once it has written the packages (CPACK_POST_BUILD_SCRIPTS). CPack gives a
# package with a shared library anywhere under /usr/lib a postinst and a postrm that run
# ldconfig. lanzhou-query's libCLIENT.so is private to the program: it lives in
# /usr/lib/lanzhou-query/, outside the dynamic linker's search path, and the program finds it
# through its run path; the linker's cache never holds it, so the package needs no scripts.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "/lanzhou-query_[^/]*\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(
    COMMAND ${DPKG_DEB} --root-owner-group -Z${CPACK_DEBIAN_COMPRESSION_TYPE} --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
