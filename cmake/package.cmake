# Installation and the Debian package. The programs and the compiled stand-ins are installed
# as targets, so `cmake --install --strip` and the package strip them; our scripts are copied
# as built. The outside tools that a distribution package provides are not copied: the
# installed tool directory holds links to them, laid out as the archives of build/dist/ would
# unpack, so the programs find every tool in place and never unpack below the prefix. The
# attach console, our own, is installed unpacked for the same reason.
#
# `cmake --install` and cpack only pack what was built (build the programs, `dist` and `docs`
# first); with the suite enabled they would otherwise build the whole suite before packing.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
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
  REGEX "bin/third_party/(perf|msr-tools|sys_tools|arthas)$" EXCLUDE
  REGEX "bin/third_party/[^/]*\\.(zip|tar\\.gz)$" EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/arthas/ DESTINATION ${TOOL_DIR}/bin/third_party/arthas
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Links into the system's tools: relative where link and tool share their top directory
# (as Debian's policy asks), absolute otherwise.
set(SYSTEM_TOOL_LINKS
  bin/third_party/perf ${PERF_EXE}
  bin/third_party/msr-tools/rdmsr ${RDMSR_EXE}
  bin/third_party/msr-tools/wrmsr ${WRMSR_EXE}
  bin/third_party/sys_tools/pidstat ${PIDSTAT_EXE}
  bin/third_party/sys_tools/sar ${SAR_EXE}
  bin/third_party/sys_tools/strace ${STRACE_EXE})
install(CODE "
  set(links \"${SYSTEM_TOOL_LINKS}\")
  list(LENGTH links n)
  math(EXPR last \"\${n} - 1\")
  foreach(i RANGE 0 \${last} 2)
    math(EXPR j \"\${i} + 1\")
    list(GET links \${i} name)
    list(GET links \${j} tool)
    set(link \${CMAKE_INSTALL_PREFIX}/${TOOL_DIR}/\${name})
    get_filename_component(link_dir \${link} DIRECTORY)
    string(REGEX MATCH \"^/[^/]*\" link_top \${link})
    string(REGEX MATCH \"^/[^/]*\" tool_top \${tool})
    set(target \${tool})
    if(link_top STREQUAL tool_top)
      file(RELATIVE_PATH target \${link_dir} \${tool})
    endif()
    file(MAKE_DIRECTORY \$ENV{DESTDIR}\${link_dir})
    file(REMOVE \$ENV{DESTDIR}\${link})
    file(CREATE_LINK \${target} \$ENV{DESTDIR}\${link} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
  foreach(p kavel_pmustat kavel_hostscope)
    file(CREATE_LINK ../${TOOL_DIR}/\${p} \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${p} SYMBOLIC)
  endforeach()
")

# A stripped binary still carries the compiler's .comment and the .note section; Debian's
# strip removes both, and so do we.
set(STRIPPED_BINARIES ${TOOL_DIR}/kavel_pmustat ${TOOL_DIR}/kavel_hostscope)
foreach(t ${TOOL_TARGETS})
  list(APPEND STRIPPED_BINARIES ${TOOL_DIR}/bin/dependency/${t})
endforeach()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(f ${STRIPPED_BINARIES})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                      \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
")
install(FILES ${DOC_DIR}/kavel_pmustat.8.gz ${DOC_DIR}/kavel_hostscope.8.gz DESTINATION share/man/man8)
install(FILES ${DOC_DIR}/completions/kavel_pmustat ${DOC_DIR}/completions/kavel_hostscope
  DESTINATION share/bash-completion/completions)

# The package's own documents where Debian looks for them: the copyright and, for a package
# without a Debian revision, the changelog as changelog.gz.
add_custom_command(OUTPUT ${DOC_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DOC_DIR}
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/debian/changelog > ${DOC_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog)
add_custom_target(package_docs ALL DEPENDS ${DOC_DIR}/changelog.gz)
add_dependencies(docs package_docs)
install(FILES ${CMAKE_SOURCE_DIR}/debian/copyright ${DOC_DIR}/changelog.gz DESTINATION share/doc/kavel-toolkit)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavel-toolkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kavel Toolkit Maintainers <kavel-toolkit@kavel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "performance analysis toolkit for Kavel servers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
kavel_pmustat counts hardware performance events of Kavel processors and
reports metrics per system, socket, node, core complex or core.
kavel_hostscope reports the resource use of processes, the counters of a
network interface, the scheduling of tasks and off-CPU time, and attaches a
console to running JVMs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Shared libraries of the programs come from dpkg-shlibdeps; the outside tools they start
# are named here. The tool directory links perf (linux-perf), rdmsr and wrmsr (msr-tools),
# pidstat and sar (sysstat) and strace. `java` needs a JDK's jps and an attach tool,
# `system` reads dmidecode where it is installed, and the completions need bash-completion:
# each serves one part, so they are recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "linux-perf, msr-tools, sysstat, strace, ethtool, kmod, procps, perl, sudo")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "default-jdk-headless | java-sdk-headless, jattach, bash-completion, dmidecode, iproute2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
