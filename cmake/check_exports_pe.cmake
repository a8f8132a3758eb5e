# Checks a Windows DLL against the public header: its export table names
# exactly the header's functions (under their plain names, nothing of OpenSSL
# or the C++ runtime), and it imports only DLLs that come with Windows.
# cmake -DLIB=<quillsec.dll> -DHEADER=<quillsec.h> -DOBJDUMP=<objdump> -P check_exports_pe.cmake
include("${CMAKE_CURRENT_LIST_DIR}/exports.cmake")
quillsec_exported_names("${HEADER}" expected)

execute_process(COMMAND "${OBJDUMP}" -p "${LIB}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIB}")
endif()
string(REPLACE "\n" ";" rows "${out}")

# Names follow the "[Ordinal/Name Pointer] Table" heading, one per line as
# "\t[   n] name", up to the next blank line.
set(actual "")
set(imports "")
set(in_names FALSE)
foreach(row IN LISTS rows)
  if(row MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND row MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ \t]+)")
    list(APPEND actual "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(row MATCHES "^[ \t]*DLL Name: +([^ \t]+)")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
    list(APPEND imports "${dll}")
  endif()
endforeach()
list(SORT actual)

set(missing ${expected})
if(actual)
  list(REMOVE_ITEM missing ${actual})
endif()
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
list(LENGTH actual n_actual)
list(REMOVE_DUPLICATES actual)
list(LENGTH actual n_unique)
if(missing OR extra OR NOT n_actual EQUAL n_unique)
  message(FATAL_ERROR "exports differ from the header\n  missing: ${missing}\n  extra: ${extra}")
endif()

# Windows' own DLLs; the C++ runtime, libgcc, winpthread and OpenSSL are
# linked in and must not appear.
set(system_dlls advapi32.dll bcrypt.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll
    ntdll.dll ole32.dll shell32.dll user32.dll ws2_32.dll)
set(foreign ${imports})
list(REMOVE_ITEM foreign ${system_dlls})
if(foreign)
  message(FATAL_ERROR "the DLL depends on DLLs that Windows does not provide: ${foreign}")
endif()
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${LIB}")
endif()

list(LENGTH expected n)
message(STATUS "${n} exported functions match the header; imports: ${imports}")
