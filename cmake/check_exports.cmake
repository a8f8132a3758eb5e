# Compares the shared library's exported functions with the public header.
# cmake -DLIB=<library> -DHEADER=<quillsec.h> -DNM=<nm> -P check_exports.cmake
include("${CMAKE_CURRENT_LIST_DIR}/exports.cmake")
quillsec_exported_names("${HEADER}" expected)

execute_process(COMMAND "${NM}" -D --defined-only "${LIB}"
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" rows "${out}")
set(actual "")
foreach(row IN LISTS rows)
  # "address type name[@version]"; absolute version nodes (type A) are not symbols.
  if(row MATCHES "^[0-9a-fA-F]* +([A-Za-z]) +([^@ ]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND actual "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(SORT actual)
list(REMOVE_DUPLICATES actual)

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "exports differ from the header\n  missing: ${missing}\n  extra: ${extra}")
endif()
list(LENGTH expected n)
message(STATUS "${n} exported functions match the header")
