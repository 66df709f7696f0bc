# Fails when a source file of FOLDER (under SOURCE_DIR) includes a project
# header from a folder outside ALLOWED (comma-separated): the folders form
# layers, and a folder may only include from itself and the folders below it.
#
#   cmake -DSOURCE_DIR=src -DFOLDER=scan -DALLOWED=scan,workspace,... -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
file(GLOB files ${SOURCE_DIR}/${FOLDER}/*.h ${SOURCE_DIR}/${FOLDER}/*.cc)
if(NOT files)
  message(FATAL_ERROR "no source files in ${SOURCE_DIR}/${FOLDER}")
endif()
set(upward "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    get_filename_component(folder "${header}" DIRECTORY)
    if(NOT folder IN_LIST allowed)
      file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
      list(APPEND upward "${name} includes ${header}")
    endif()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " text)
  message(FATAL_ERROR "${FOLDER} may include only from ${ALLOWED}:\n  ${text}")
endif()
