# Fails when a file of a library or program includes a header that it may
# not reach: one from a folder of the tree that is neither its own nor that
# of a library it links directly, one named by a relative path ("../x.h",
# "./x.h"), and one of tests/ or bench/ from anything but their own code.
# Both include forms count: <server/pop3/PopServer.h> names a file of the
# tree as surely as "server/pop3/PopServer.h" does.  Run by the build
# before the target compiles (qp_check_includes in Quillpost.cmake), with
# RULES the file that names TARGET, ALLOWED and FILES.
cmake_minimum_required(VERSION 3.25)
include(${RULES})
set(tops platform base mail inet store comm server applet tests bench)
set(faults)
foreach(file ${FILES})
  if(NOT EXISTS ${file})
    continue()
  endif()
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
    if(header MATCHES "(^|/)\\.\\.?/")
      list(APPEND faults "  ${rel}: ${header} (a relative path: name the header from the top of the tree)")
      continue()
    endif()
    get_filename_component(folder ${header} DIRECTORY)
    if(folder STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" top ${folder})
    if(NOT top IN_LIST tops OR NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
      continue()
    endif()
    if(NOT folder IN_LIST ALLOWED)
      list(APPEND faults "  ${rel}: ${header}")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  list(JOIN ALLOWED ", " reach)
  message(FATAL_ERROR "${TARGET} includes what it does not link (it reaches ${reach}):\n${text}")
endif()
