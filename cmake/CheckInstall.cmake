# Installs a build tree into a scratch directory, as the Debian package does
# (prefix /usr), and fails unless exactly the expected files appear: a stray
# install rule would otherwise put test programs or libraries into the package.
#
#   cmake -DBUILD_DIR=<build tree> -DSCRATCH=<empty dir> -DEXPECTED="a|b" -P CheckInstall.cmake
foreach(var BUILD_DIR SCRATCH EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckInstall.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
# DESTDIR keeps even an absolute install destination inside the scratch tree.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${SCRATCH}"
          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /usr
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${SCRATCH}" "${SCRATCH}/*")
list(SORT installed)
string(REPLACE "|" ";" expected "${EXPECTED}")
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed_lines "${installed}")
  string(REPLACE ";" "\n  " expected_lines "${expected}")
  message(FATAL_ERROR "installed files differ\nexpected:\n  ${expected_lines}\ninstalled:\n  ${installed_lines}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
