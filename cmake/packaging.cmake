# Debian packages through CPack (`cpack -G DEB` in a build tree, or
# scripts/package.sh), named as Debian names a library's packages:
#
#   libuptime-engine1     the shared library under its SONAME   (component runtime)
#   libuptime-engine-dev  header, .so link, pkg-config, CMake    (component dev)
#   uptimectl             the tool, its manual page, completion  (component uptimectl)
#                         and systemd unit
#
# Each package is a component group: the install component of the same role
# plus one that holds only the package's copyright and changelog, which a
# plain `cmake --install` leaves out. Dependencies on other packages are
# computed by dpkg-shlibdeps.
set(UPTIME_PACKAGE_MAINTAINER "uptime-engine maintainers <maintainers@uptime-engine.example>" CACHE STRING
  "Maintainer field of the Debian packages")

set(UPTIME_PACKAGE_GROUPS library development tool)
set(UPTIME_PACKAGE_library libuptime-engine1)
set(UPTIME_PACKAGE_development libuptime-engine-dev)
set(UPTIME_PACKAGE_tool uptimectl)
set(UPTIME_PACKAGE_COMPONENT_library runtime)
set(UPTIME_PACKAGE_COMPONENT_development dev)
set(UPTIME_PACKAGE_COMPONENT_tool uptimectl)
if(NOT TARGET uptimectl)
  list(REMOVE_ITEM UPTIME_PACKAGE_GROUPS tool)
endif()

# The copyright file and changelog every Debian package carries in its doc
# directory. The changelog's date is that of the last commit when the tree
# is a git checkout, so the same tree packs the same bytes.
set(UPTIME_PACKAGE_DOC ${PROJECT_BINARY_DIR}/package-doc)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE UPTIME_LICENSE)
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
  OUTPUT_VARIABLE UPTIME_COMMIT_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(UPTIME_COMMIT_TIME MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${UPTIME_COMMIT_TIME})
endif()
string(TIMESTAMP UPTIME_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
unset(ENV{SOURCE_DATE_EPOCH})
file(WRITE ${UPTIME_PACKAGE_DOC}/copyright
  "uptime-engine ${PROJECT_VERSION}\n\nCopyright (c) 2026 the uptime-engine authors\n\n"
  "Licensed under the MIT (Expat) license:\n\n${UPTIME_LICENSE}")
file(WRITE ${UPTIME_PACKAGE_DOC}/changelog
  "uptime-engine (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Version ${PROJECT_VERSION}.\n\n"
  " -- ${UPTIME_PACKAGE_MAINTAINER}  ${UPTIME_CHANGELOG_DATE}\n")
find_program(GZIP_EXECUTABLE gzip)
foreach(group ${UPTIME_PACKAGE_GROUPS})
  set(package ${UPTIME_PACKAGE_${group}})
  set(component ${UPTIME_PACKAGE_COMPONENT_${group}})
  set(changelog ${UPTIME_PACKAGE_DOC}/${package}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${UPTIME_PACKAGE_DOC}/${package}
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${GZIP_EXECUTABLE} ${UPTIME_PACKAGE_DOC}/changelog ${changelog}
    DEPENDS ${UPTIME_PACKAGE_DOC}/changelog
    VERBATIM)
  add_custom_target(package_changelog_${group} ALL DEPENDS ${changelog})
  install(FILES ${UPTIME_PACKAGE_DOC}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component}_debian EXCLUDE_FROM_ALL)
  if(NOT group STREQUAL "development")
    # CPack runs dpkg-shlibdeps in the package's staging directory, whose
    # debian/ it removes afterwards: a shlibs.local there raises the
    # minimum that libyyjson0's symbols file would allow to the 0.10 built
    # against.
    install(CODE "file(WRITE \"\$ENV{DESTDIR}/debian/shlibs.local\" \"libyyjson 0 libyyjson0 (>= 0.10)\\n\")"
      COMPONENT ${component}_debian EXCLUDE_FROM_ALL)
  endif()
  string(TOUPPER ${component} COMPONENT)
  string(TOUPPER ${group} GROUP)
  set(CPACK_COMPONENT_${COMPONENT}_GROUP ${group})
  set(CPACK_COMPONENT_${COMPONENT}_DEBIAN_GROUP ${group})
  list(APPEND CPACK_COMPONENTS_ALL ${component} ${component}_debian)
  set(CPACK_DEBIAN_${GROUP}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uptime-engine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the uptime-engine authors")
set(CPACK_PACKAGE_CONTACT ${UPTIME_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# uptimectl's dependency on the library: dpkg-shlibdeps finds it in this
# build tree, and the Depends below name its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(UPTIME_PACKAGE_EXACT "${UPTIME_PACKAGE_library} (= ${PROJECT_VERSION})")

# The shlibs file (only the library's package has a shared object) and the
# ldconfig trigger that dpkg runs once for all packages of one operation.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${UPTIME_PACKAGE_DOC}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${UPTIME_PACKAGE_DOC}/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "uptime-monitoring engine behind a plain C interface
An engine that keeps up to 128 monitors of HTTP, TCP port, DNS and ping
targets, checks one whenever its host asks, records heartbeats and daily
counters for 90 days, posts a webhook when a monitor goes up or down, and
persists its state in a storage directory. Every result carries a reason
(an HTTP status, a refused connection, a timeout, a TLS error, ...), and a
monitor can be changed in place. Its interface is a small set of C
functions returning JSON views and numbers.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${UPTIME_PACKAGE_EXACT}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "uptime-monitoring engine behind a plain C interface (development files)
An engine that keeps up to 128 monitors of HTTP, TCP port, DNS and ping
targets and checks one whenever its host asks, behind a small C interface.
.
This package holds the header, the link to the shared library, the
pkg-config file, the CMake package and the manual page libuptime-engine(3).")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
# Besides the libraries, the packages of the programs the unit's command
# lines run (ExecStart=, ExecReload=, ...) other than uptimectl itself.
set(UPTIME_UNIT_PROGRAMS "/bin/kill=procps")
set(UPTIME_TOOL_DEPENDS "${UPTIME_PACKAGE_EXACT}")
get_property(UPTIME_PACKAGED_UNIT GLOBAL PROPERTY UPTIMECTL_SYSTEMD_UNIT)
if(UPTIME_PACKAGED_UNIT AND EXISTS ${UPTIME_PACKAGED_UNIT})
  file(STRINGS ${UPTIME_PACKAGED_UNIT} unit_exec_lines REGEX "^Exec[A-Za-z]*=")
  foreach(entry ${UPTIME_UNIT_PROGRAMS})
    string(REPLACE "=" ";" entry ${entry})
    list(GET entry 0 program)
    list(GET entry 1 package)
    foreach(line ${unit_exec_lines})
      if(line MATCHES "^Exec[A-Za-z]*=[-@:+!]*${program}( |$)" AND NOT UPTIME_TOOL_DEPENDS MATCHES "(^|, )${package}(,|$)")
        string(APPEND UPTIME_TOOL_DEPENDS ", ${package}")
      endif()
    endforeach()
  endforeach()
endif()
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${UPTIME_TOOL_DEPENDS}")
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "iputils-ping")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "monitor HTTP, TCP, DNS and ping targets from the command line
uptimectl adds and removes monitors, checks them now or on their intervals,
shows status, latency, history and 90-day uptime, posts status changes to a
webhook, and serves a status page with JSON views and Prometheus metrics.
It ships a systemd unit that runs one instance per storage directory.")

include(CPack)
