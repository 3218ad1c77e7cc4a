# What the server needs beside its programs to run as a service, and the
# Debian package of the whole install: `cpack -G DEB` in a build directory.

install(FILES ${CMAKE_CURRENT_LIST_DIR}/atom_server.service DESTINATION lib/systemd/system)

# Debian ships manual pages and the changelog compressed, without time stamps.
find_program(GZIP_PROGRAM gzip REQUIRED)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
set(compressed_docs)
foreach(page atom_server.1 atom_client.1 atom_journal.1)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/packaging/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND compressed_docs ${PROJECT_BINARY_DIR}/packaging/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${page}.gz DESTINATION share/man/man1)
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs} ${PROJECT_BINARY_DIR}/packaging/changelog.gz)

set(CPACK_PACKAGE_NAME atom-server)
set(CPACK_PACKAGE_VENDOR "atom_server developers")
set(ATOM_PACKAGE_MAINTAINER "atom_server developers <atom-server@example.org>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${ATOM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "in-memory table of atoms served over UDP and TCP")
set(CPACK_PACKAGE_DESCRIPTION
  "atom_server keeps one table of atoms, byte strings bound one to one to
32-bit values, in memory and optionally in a journal, and serves it on
UDP port 4444 and TCP port 4445. The package holds the server with its
systemd unit, the atom_client tool and library, and atom_journal.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(doc_dir share/doc/${CPACK_PACKAGE_NAME})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${doc_dir})
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir})
include(CPack)
