# Installation and the Debian package. The programs and the compiled stand-ins are installed
# as targets, so `cmake --install --strip` and the package strip them; the rest of the tool
# directory is copied as built. Archives the programs unpack on first use are shipped packed.
set(TOOL_DIR lib/kavel_toolkit)
install(TARGETS kavel_pmustat kavel_hostscope RUNTIME DESTINATION ${TOOL_DIR})
if(TOOL_TARGETS)
  install(TARGETS ${TOOL_TARGETS} RUNTIME DESTINATION ${TOOL_DIR}/bin/dependency)
endif()
set(TARGET_EXCLUDES PATTERN kavel_pmustat EXCLUDE PATTERN kavel_hostscope EXCLUDE)
foreach(t ${TOOL_TARGETS})
  list(APPEND TARGET_EXCLUDES PATTERN ${t} EXCLUDE)
endforeach()
install(DIRECTORY ${DIST}/ DESTINATION ${TOOL_DIR} USE_SOURCE_PERMISSIONS
  ${TARGET_EXCLUDES}
  REGEX "bin/third_party/(msr-tools|sys_tools|arthas)$" EXCLUDE)
install(CODE "
  file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
  foreach(p kavel_pmustat kavel_hostscope)
    file(CREATE_LINK ../${TOOL_DIR}/\${p} \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${p} SYMBOLIC)
  endforeach()
")
install(FILES ${DOC_DIR}/kavel_pmustat.8.gz ${DOC_DIR}/kavel_hostscope.8.gz DESTINATION share/man/man8)
install(FILES ${DOC_DIR}/completions/kavel_pmustat ${DOC_DIR}/completions/kavel_hostscope
  DESTINATION share/bash-completion/completions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavel-toolkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kavel_toolkit maintainers <kavel-toolkit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "performance analysis toolkit for Kavel servers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
kavel_pmustat counts hardware performance events of Kavel processors and reports
metrics per system, socket, node, core complex or core. kavel_hostscope reports the
resource use of processes, the counters of a network interface, the scheduling of
tasks and off-CPU time, and attaches a console to running JVMs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Shared libraries of the programs come from dpkg-shlibdeps; the outside tools they start
# are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "linux-perf, sysstat, strace, ethtool, msr-tools, default-jre-headless | java-runtime-headless, jattach, perl, unzip, sudo, kmod, procps")
include(CPack)
