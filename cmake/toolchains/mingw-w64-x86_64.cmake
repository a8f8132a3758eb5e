# Cross build for Windows x64 with Debian's mingw-w64 toolchain (POSIX thread
# model, for std::thread and std::mutex) and a static OpenSSL built by
# scripts/build-openssl-mingw.sh. Programs built here run under Wine, so CTest
# and gtest_discover_tests can run the test suite on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(QUILLSEC_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLSEC_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLSEC_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLSEC_MINGW_HOST}-windres)

# The static OpenSSL: given as OPENSSL_ROOT_DIR, or found (and on first use
# built) in the per-machine cache.
get_filename_component(_quillsec_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT OPENSSL_ROOT_DIR AND NOT CMAKE_IN_TRY_COMPILE)
  execute_process(
    COMMAND "${_quillsec_root}/scripts/build-openssl-mingw.sh"
    OUTPUT_VARIABLE _quillsec_ossl OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _quillsec_rc)
  if(NOT _quillsec_rc EQUAL 0 OR NOT IS_DIRECTORY "${_quillsec_ossl}")
    message(FATAL_ERROR "building OpenSSL for ${QUILLSEC_MINGW_HOST} failed")
  endif()
  set(OPENSSL_ROOT_DIR "${_quillsec_ossl}" CACHE PATH "Static OpenSSL for ${QUILLSEC_MINGW_HOST}")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLSEC_MINGW_HOST} ${OPENSSL_ROOT_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread are linked in, so that the DLL and the
# test programs need no DLL beyond those of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Each build tree has its own Wine prefix (and so its own Wine server). It is
# made here, at configure time: making it takes a while, too long for the
# time limit of the first test discovery on a slow machine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${_quillsec_root}/scripts/wine-run.sh;--prefix;${CMAKE_BINARY_DIR}/wine")
if(NOT CMAKE_IN_TRY_COMPILE AND NOT EXISTS "${CMAKE_BINARY_DIR}/wine/system.reg")
  message(STATUS "Making the Wine prefix ${CMAKE_BINARY_DIR}/wine")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init)
endif()
