# Fails unless README.md's tables of build settings and of fixed places hold
# exactly the rows of cmake/BuildSettings.cmake (name, default or value,
# documentation), in its order; the README writes code in backticks, which are
# not compared.
#
#   cmake -DREADME=<README.md> -DROWS=<file of expected rows> -P CheckReadmeSettings.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var README ROWS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckReadmeSettings.cmake needs -D${var}=...")
  endif()
endforeach()

file(STRINGS "${ROWS}" expected)
file(STRINGS "${README}" lines)
set(found "")
set(names "")
foreach(row IN LISTS expected)
  string(REGEX MATCH "^\\| `[A-Z_]+`" name "${row}")
  list(APPEND names "${name}")
endforeach()
foreach(line IN LISTS lines)
  string(REGEX MATCH "^\\| `[A-Z_]+`" name "${line}")
  if(name AND name IN_LIST names)
    string(REPLACE "`" "" line "${line}")
    list(APPEND found "${line}")
  endif()
endforeach()
set(want "")
foreach(row IN LISTS expected)
  string(REPLACE "`" "" row "${row}")
  list(APPEND want "${row}")
endforeach()
if(NOT found STREQUAL want)
  list(JOIN want "\n" want)
  list(JOIN found "\n" found)
  message(FATAL_ERROR "README.md's rows of settings and fixed places differ from cmake/BuildSettings.cmake.\nWant:\n${want}\nFound:\n${found}")
endif()
