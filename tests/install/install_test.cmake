# Installs the build into a scratch prefix and builds a consumer against it,
# once through the CMake package and once through pkg-config.
#   cmake -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_SRC= -DC_COMPILER= -DGENERATOR=
#         [-DSANITIZE=address,undefined] -DVERSION= -DWITH_TOOL=0|1 -DTOOL_RPATH=0|1
#         -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The library is installed under its real name with the SONAME and
# development links beside it; find the lib folder the install chose.
file(GLOB_RECURSE sonames "${prefix}/*/libquillsec.so.1")
list(LENGTH sonames n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one libquillsec.so.1 under ${prefix}, found: ${sonames}")
endif()
get_filename_component(libdir "${sonames}" DIRECTORY)
expect_file("${libdir}/libquillsec.so.${VERSION}")
foreach(link libquillsec.so libquillsec.so.1)
  if(NOT IS_SYMLINK "${libdir}/${link}")
    message(FATAL_ERROR "${libdir}/${link} is not a symbolic link")
  endif()
endforeach()
file(READ_SYMLINK "${libdir}/libquillsec.so" dev_link)
if(NOT dev_link STREQUAL "libquillsec.so.1")
  message(FATAL_ERROR "libquillsec.so points at ${dev_link}, not at the SONAME")
endif()
expect_file("${prefix}/include/quillsec.h")
expect_file("${prefix}/include/quillsec_version.h")
expect_file("${libdir}/cmake/quillsec/quillsecConfig.cmake")
expect_file("${libdir}/cmake/quillsec/quillsecConfigVersion.cmake")
expect_file("${libdir}/pkgconfig/quillsec.pc")
if(WITH_TOOL)
  expect_file("${prefix}/bin/quillsec")
  expect_file("${prefix}/share/man/man1/quillsec.1")
endif()

set(flags "")
if(SANITIZE)
  # A sanitized library needs its runtime in the program as well.
  set(flags "-fsanitize=${SANITIZE}")
endif()
set(ENV{LD_LIBRARY_PATH} "${libdir}")

# 1. CMake: find_package(quillsec) and quillsec::quillsec.
run(${CMAKE_COMMAND} -S "${CONSUMER_SRC}" -B "${WORK_DIR}/cmake" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake")
run("${WORK_DIR}/cmake/consumer")
message(STATUS "cmake consumer: ${run_out}")

# 2. pkg-config.
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
run(pkg-config --modversion quillsec)
string(STRIP "${run_out}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, expected ${VERSION}")
endif()
run(pkg-config --cflags --libs quillsec)
string(STRIP "${run_out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY "${WORK_DIR}/pc")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${san} "${CONSUMER_SRC}/consumer.c"
    -o "${WORK_DIR}/pc/consumer" ${pc_flags})
run("${WORK_DIR}/pc/consumer")
message(STATUS "pkg-config consumer: ${run_out}")

# The installed tool finds the installed library through its run path
# (unless the build leaves it out, as the Debian packages do).
if(WITH_TOOL)
  if(TOOL_RPATH)
    unset(ENV{LD_LIBRARY_PATH})
  endif()
  run("${prefix}/bin/quillsec" pack --body installed)
  string(FIND "${run_out}" "installed" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed tool made no frame")
  endif()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
