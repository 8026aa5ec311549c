# The installed layout (GNUInstallDirs; docs/install.md) and the Debian
# package (`cpack -G DEB` in the build directory, or the target `package`):
#
#   <libdir>/nimbulon/           libnimbulon.so, libplugin-common.so and
#                                nimbulon_libs/: the directory given to the host
#   <bindir>/nimbctl             finds the plug-in in <libdir>/nimbulon/
#   <sysconfdir>/nimbulon/       nimbulon.conf (a conffile, with the faster
#                                settings), README.cacert; cacert.pem is put
#                                there by the administrator
#   <mandir>/man1/nimbctl.1.gz, <datadir>/bash-completion/completions/nimbctl
#   <docdir>/                    install.md, nimbctl.md
#
# The package's binaries are stripped; their debug information goes to the
# second package nimbulon-dbgsym (/usr/lib/debug/.build-id/...).

install(TARGETS nimbulon plugin-common LIBRARY DESTINATION ${NIMBULON_INSTALL_PLUGINDIR})
install(DIRECTORY DESTINATION ${NIMBULON_INSTALL_PLUGINDIR}/nimbulon_libs)
install(FILES config/nimbulon-fast.conf DESTINATION ${NIMBULON_SYSCONFDIR} RENAME nimbulon.conf)
install(FILES config/README.cacert DESTINATION ${NIMBULON_SYSCONFDIR})
install(FILES docs/install.md docs/nimbctl.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man page and the completion come from nimbctl's help at build time
# (scripts/cli-docs.sh). Sanitizer and fuzz builds leave them out: their
# nimbctl is not what is shipped.
if(NOT NIMBULON_SANITIZE AND NOT NIMBULON_FUZZ)
  set(docs ${CMAKE_BINARY_DIR}/cli-docs)
  add_custom_command(OUTPUT ${docs}/nimbctl.1.gz ${docs}/nimbctl.bash
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/cli-docs.sh $<TARGET_FILE:nimbctl> ${docs}
    COMMAND gzip -9nf ${docs}/nimbctl.1
    DEPENDS nimbctl ${PROJECT_SOURCE_DIR}/scripts/cli-docs.sh
    COMMENT "nimbctl's man page and bash completion from its help")
  add_custom_target(nimbctl_docs ALL DEPENDS ${docs}/nimbctl.1.gz ${docs}/nimbctl.bash)
  install(FILES ${docs}/nimbctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${docs}/nimbctl.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME nimbctl)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbulon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "nimbulon")
set(CPACK_PACKAGE_CONTACT "nimbulon developers <nimbulon-dev@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "storage-server plug-in keeping backup images in a Swift-style object store")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "nimbulon is a plug-in that a backup application loads to keep
its backup images in an object store with the Swift API. The package holds
the plug-in in a directory of its own under the library directory, its
configuration in /etc/nimbulon, and nimbctl, a command-line host to try and
check it.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The DEB generator splits the debug information of the (unstripped,
# RelWithDebInfo) binaries off into nimbulon-dbgsym and strips them.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The configuration is a conffile: an upgrade keeps the administrator's
# changes and a removal (not a purge) leaves it.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles
  "${NIMBULON_SYSCONFDIR}/nimbulon.conf\n${NIMBULON_SYSCONFDIR}/README.cacert\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
include(CPack)
