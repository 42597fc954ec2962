# Assembles the tool base directory build/dist/: the two programs (placed there by their
# targets), bin/third_party/ with the system's counting tool and the archives the programs
# unpack on first use, and bin/dependency/ with the scripts and stand-ins.
set(TP ${DIST}/bin/third_party)
set(DEP ${DIST}/bin/dependency)
set(STAGE ${CMAKE_BINARY_DIR}/stage)

find_program(PERF_EXE perf PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(RDMSR_EXE rdmsr PATHS /usr/sbin /sbin REQUIRED)
find_program(WRMSR_EXE wrmsr PATHS /usr/sbin /sbin REQUIRED)
find_program(PIDSTAT_EXE pidstat REQUIRED)
find_program(SAR_EXE sar.sysstat sar REQUIRED)
find_program(STRACE_EXE strace REQUIRED)
find_program(ZIP_EXE zip REQUIRED)
find_program(TAR_EXE tar REQUIRED)

add_custom_command(OUTPUT ${TP}/perf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TP} ${DEP}
  COMMAND ${CMAKE_COMMAND} -E copy ${PERF_EXE} ${TP}/perf
  DEPENDS ${PERF_EXE} VERBATIM)

add_custom_command(OUTPUT ${TP}/msr-tools.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${STAGE}/msr ${TP}/msr-tools.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STAGE}/msr/msr-tools ${TP}
  COMMAND ${CMAKE_COMMAND} -E copy ${RDMSR_EXE} ${WRMSR_EXE} ${STAGE}/msr/msr-tools/
  COMMAND ${CMAKE_COMMAND} -E chdir ${STAGE}/msr ${ZIP_EXE} -q -r ${TP}/msr-tools.zip msr-tools
  DEPENDS ${RDMSR_EXE} ${WRMSR_EXE} VERBATIM)

add_custom_command(OUTPUT ${TP}/sys_tools.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${STAGE}/sys ${TP}/sys_tools.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STAGE}/sys/sys_tools ${TP}
  COMMAND ${CMAKE_COMMAND} -E copy ${PIDSTAT_EXE} ${STAGE}/sys/sys_tools/pidstat
  COMMAND ${CMAKE_COMMAND} -E copy ${SAR_EXE} ${STAGE}/sys/sys_tools/sar
  COMMAND ${CMAKE_COMMAND} -E copy ${STRACE_EXE} ${STAGE}/sys/sys_tools/strace
  COMMAND ${CMAKE_COMMAND} -E chdir ${STAGE}/sys ${ZIP_EXE} -q -r ${TP}/sys_tools.zip sys_tools
  DEPENDS ${PIDSTAT_EXE} ${SAR_EXE} ${STRACE_EXE} VERBATIM)

# Script stand-ins: tools/scripts/<dest>/<file> lands in dist/bin/<dest>/<file>, executable
# except for the tables the tools read (*.conf).
file(GLOB_RECURSE SCRIPT_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/scripts/*)
set(SCRIPT_OUTPUTS)
foreach(src ${SCRIPT_FILES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tools/scripts ${src})
  set(out ${DIST}/bin/${rel})
  get_filename_component(out_dir ${out} DIRECTORY)
  set(mode 755)
  if(src MATCHES "\\.conf$")
    set(mode 644)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out}
    COMMAND chmod ${mode} ${out}
    DEPENDS ${src} VERBATIM)
  list(APPEND SCRIPT_OUTPUTS ${out})
endforeach()

# The attach console archive: tools/arthas/ packed as arthas/ inside the tarball.
file(GLOB_RECURSE ARTHAS_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/arthas/*)
set(ARTHAS_OUTPUTS)
if(ARTHAS_FILES)
  add_custom_command(OUTPUT ${TP}/arthas.tar.gz
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${STAGE}/arthas
    COMMAND ${CMAKE_COMMAND} -E make_directory ${STAGE} ${TP}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/tools/arthas ${STAGE}/arthas
    COMMAND chmod -R go-w ${STAGE}/arthas
    COMMAND ${TAR_EXE} -C ${STAGE} -czf ${TP}/arthas.tar.gz arthas
    DEPENDS ${ARTHAS_FILES} VERBATIM)
  set(ARTHAS_OUTPUTS ${TP}/arthas.tar.gz)
endif()

add_custom_target(dist ALL DEPENDS
  ${TP}/perf ${TP}/msr-tools.zip ${TP}/sys_tools.zip ${SCRIPT_OUTPUTS} ${ARTHAS_OUTPUTS})
# The compiled stand-ins are part of the tool directory too.
if(TOOL_TARGETS)
  add_dependencies(dist ${TOOL_TARGETS})
endif()
