# The exported names are read from the public header: every declaration that
# starts with QUILLSEC_API. From them the build writes the linker's version
# script (and, for Windows, a module-definition file), so the list of exports
# is kept in one place.
function(quillsec_exported_names header out_var)
  file(STRINGS "${header}" lines REGEX "^QUILLSEC_API ")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^QUILLSEC_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

function(quillsec_write_export_files header map_file def_file)
  quillsec_exported_names("${header}" names)
  set(map "{\n  global:\n")
  set(def "EXPORTS\n")
  foreach(n IN LISTS names)
    string(APPEND map "    ${n};\n")
    string(APPEND def "  ${n}\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${map_file}" CONTENT "${map}")
  file(CONFIGURE OUTPUT "${def_file}" CONTENT "${def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
endfunction()
