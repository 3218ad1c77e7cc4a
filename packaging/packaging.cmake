# SPDX-License-Identifier: Apache-2.0
# What the server needs beside its programs to run as a service, and the
# Debian packages of the install, split as Debian splits a daemon and its
# client: `cpack -G DEB` in a build directory makes
#   atom-server          the daemon, atom_journal, the unit, their manual pages,
#                        maintainer scripts that enable, start and stop the unit
#   atom-client          the atom_client tool and its manual page
#   libatom-client-dev   the client library, its headers, CMake and pkg-config files
#   python3-atom-client  the Python client
# Each install() names its component (server, client, dev, python).

install(FILES ${CMAKE_CURRENT_LIST_DIR}/atom_server.service DESTINATION lib/systemd/system
  COMPONENT server)

# The Python package goes where Debian's python3 finds packages. Only the
# Debian package installs it: a plain `cmake --install` leaves Python to pip,
# which knows where a prefix's Python looks.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/atom_client DESTINATION lib/python3/dist-packages
  COMPONENT python EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# Debian ships manual pages and the changelog compressed, without time stamps.
find_program(GZIP_PROGRAM gzip REQUIRED)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
set(compressed_docs)
foreach(page_and_component atom_server.1:server atom_journal.1:server atom_client.1:client)
  string(REPLACE ":" ";" page_and_component ${page_and_component})
  list(GET page_and_component 0 page)
  list(GET page_and_component 1 component)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/packaging/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND compressed_docs ${PROJECT_BINARY_DIR}/packaging/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${page}.gz DESTINATION share/man/man1
    COMPONENT ${component})
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs} ${PROJECT_BINARY_DIR}/packaging/changelog.gz)

set(CPACK_PACKAGE_NAME atom-server)
set(CPACK_PACKAGE_VENDOR "atom_server developers")
set(ATOM_PACKAGE_MAINTAINER "atom_server developers <atom-server@example.org>" CACHE STRING
  "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${ATOM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server client dev python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# One source, as in Debian: every package's changelog is the source's.
set(CPACK_DEBIAN_PACKAGE_SOURCE atom-server)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CPack indents each line of a description after the first and turns an
# empty one into " .", as Debian's control files write them.
set(about_table
  "atom_server keeps one table of atoms, byte strings bound one to one to
32-bit values, in memory and optionally in a journal, and serves it on
UDP port 4444 and TCP port 4445.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME atom-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "atom-client")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "in-memory table of atoms served over UDP and TCP
${about_table}

This package holds the server, its systemd unit (enabled and started on
install) and atom_journal, the tool that makes, checks, dumps and repairs
journals.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/atom-server/postinst
  ${CMAKE_CURRENT_LIST_DIR}/atom-server/prerm
  ${CMAKE_CURRENT_LIST_DIR}/atom-server/postrm)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME atom-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "command-line client of atom_server
${about_table}

This package holds atom_client, which looks up, names, associates, interns
and loads pairs from scripts and the shell.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libatom-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "C++ client library of atom_server (development files)
${about_table}

This package holds the static client library, its headers, and the files
with which CMake's find_package(atom_client) and pkg-config find it.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-atom-client)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11)")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client of atom_server
${about_table}

This package holds the pure-Python client atom_client, blocking and
asyncio, with pipelined calls.")

# Each package carries the copyright and the source's changelog.
foreach(component server client dev python)
  string(TOUPPER ${component} upper)
  set(doc_dir share/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${doc_dir} COMPONENT ${component})
endforeach()
include(CPack)
