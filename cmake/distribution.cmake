# What a system install carries besides the binaries: the manual pages
# (built from their scdoc sources in docs/man when scdoc is found), the bash
# completion and the systemd unit of uptimectl. The install components are
# those of the packages: `dev` for the library's page, `uptimectl` for the
# tool's files.
find_program(SCDOC_EXECUTABLE scdoc)
find_program(GZIP_EXECUTABLE gzip)
set(UPTIME_MAN_DIR ${PROJECT_BINARY_DIR}/man)

# Builds docs/man/NAME.SECTION.scd into man/NAME.SECTION.gz in the build tree
# (compressed as Debian installs manual pages, and without a time stamp so
# that the same source gives the same bytes) and installs it.
function(uptime_add_manpage name section component)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.scd)
  set(output ${UPTIME_MAN_DIR}/${name}.${section}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${UPTIME_MAN_DIR}
    COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9 -n -c > \"$3\"" ${SCDOC_EXECUTABLE} ${source} ${GZIP_EXECUTABLE}
      ${output}
    DEPENDS ${source}
    COMMENT "Building the manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(manpage_${name} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

if(SCDOC_EXECUTABLE AND GZIP_EXECUTABLE)
  uptime_add_manpage(libuptime-engine 3 dev)
  if(TARGET uptimectl)
    uptime_add_manpage(uptimectl 1 uptimectl)
  endif()
else()
  message(STATUS "scdoc not found: the manual pages are not built")
endif()

if(TARGET uptimectl)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/uptimectl/completion/uptimectl.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME uptimectl COMPONENT uptimectl)

  # Examples to copy to /etc/uptimectl and to a Prometheus stack: a monitors
  # file and an environment file for the unit, and the Prometheus rules and
  # configs they go with.
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/uptimectl/monitors.toml ${PROJECT_SOURCE_DIR}/deploy/uptimectl/uptimectl.env
    ${PROJECT_SOURCE_DIR}/deploy/prometheus/prometheus.yml ${PROJECT_SOURCE_DIR}/deploy/prometheus/uptime-rules.yml
    ${PROJECT_SOURCE_DIR}/deploy/alertmanager/alertmanager.yml
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/uptimectl/examples COMPONENT uptimectl)

  # Under /usr the library is in a directory the dynamic linker searches
  # anyway: the tool's own search path would only get in its way (and
  # Debian allows none).
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_BINDIR}/uptimectl\")
    endif()"
    COMPONENT uptimectl)

  # The unit runs the installed binary: its ExecStart names /usr/bin, which
  # is rewritten to the bin directory of the prefix being installed to.
  # The unit as this build of uptimectl needs it (without libsystemd, a
  # copy made with Type=simple), else the shipped one.
  get_property(UPTIME_SYSTEMD_UNIT GLOBAL PROPERTY UPTIMECTL_SYSTEMD_UNIT)
  if(NOT UPTIME_SYSTEMD_UNIT)
    set(UPTIME_SYSTEMD_UNIT ${PROJECT_SOURCE_DIR}/deploy/systemd/uptimectl@.service)
  endif()
  if(EXISTS ${UPTIME_SYSTEMD_UNIT})
    set(UPTIME_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
      "Where the systemd unit goes, below the install prefix")
    install(CODE "
      set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${UPTIME_SYSTEMD_UNIT_DIR}\")
      file(READ \"${UPTIME_SYSTEMD_UNIT}\" unit)
      string(REPLACE /usr/bin/uptimectl \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/uptimectl\" unit \"\${unit}\")
      message(STATUS \"Installing: \${unit_dir}/uptimectl@.service\")
      file(WRITE \"\${unit_dir}/uptimectl@.service\" \"\${unit}\")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/uptimectl@.service\")"
      COMPONENT uptimectl)
  endif()
endif()
