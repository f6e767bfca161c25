# Run at install time for the middleware (cmake --install, and CPack): the service unit and
# the example configuration. A package (prefix /usr) puts them under /lib/systemd/system and
# /etc/lanzhou; an install into a folder of one's own puts them under that folder.
# Set before: lanzhou_unit_template, lanzhou_example_config, lanzhou_staging_dir.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(SYSCONFDIR /etc)
  set(unit_dir /lib/systemd/system)
else()
  set(SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(DOCDIR ${CMAKE_INSTALL_PREFIX}/share/doc/lanzhou-middleware)

# The unit names the installed program and configuration.
configure_file(${lanzhou_unit_template} ${lanzhou_staging_dir}/lanzhou-middleware.service @ONLY)
file(INSTALL ${lanzhou_staging_dir}/lanzhou-middleware.service DESTINATION ${unit_dir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${lanzhou_example_config} DESTINATION ${SYSCONFDIR}/lanzhou
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
