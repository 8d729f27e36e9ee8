# The manifest's kinds of check (cmake/BuildSettings.cmake) on a table of
# values: each passes or fails with the reason a configure would give. A kind
# of this file's own adds what no row of the manifest has yet: a greatest
# value, and an empty value accepted and shown as its text.
#
#   cmake -DMANIFEST=<cmake/BuildSettings.cmake> -P check_kinds_test.cmake
cmake_minimum_required(VERSION 3.25)
include("${MANIFEST}")

request_check(test_length "number 16 64" long number characters none)

string(REPEAT "a" 63 label63)
string(REPEAT "a" 64 label64)
# 4 labels of 63 and 3 dots: 255 characters, each label within its limit.
set(name255 "${label63}.${label63}.${label63}.${label63}")
string(SUBSTRING "${name255}" 0 253 name253)
string(SUBSTRING "${name255}" 0 254 name254)

# kind | value | "" when it passes, else a piece of the reason
set(cases
  "host|git.example.org|"
  "host|a|"
  "host|x-1.Example.ORG|"
  "host|${label63}.org|"
  "host|${name253}|"
  "host||must be a DNS name"
  "host|bad_host|must be a DNS name"
  "host|-a.org|must be a DNS name"
  "host|a-.org|must be a DNS name"
  "host|a..org|must be a DNS name"
  "host|a.org.|must be a DNS name"
  "host|git example.org|must be a DNS name"
  "host|${label64}.org|the label '${label64}' is longer than 63 characters"
  "host|${name254}|must be a DNS name"
  "host|${name255}|must be a DNS name"
  "seconds|1|"
  "seconds|999999999|"
  "seconds|0|must be a whole number of seconds, at least 1, not '0'"
  "seconds|01|whole number"
  "seconds|-5|whole number"
  "seconds|1.5|whole number"
  "seconds|ten|whole number"
  "seconds||whole number"
  "seconds|1000000000|whole number"
  "count|20|"
  "count|0|must be a whole number, at least 1, not '0'"
  "test_length|16|"
  "test_length|64|"
  "test_length||"
  "test_length|15|must be a whole number of characters, from 16 to 64, not '15'"
  "test_length|65|from 16 to 64"
  "nonesuch|1|unknown check 'nonesuch'")

set(wrong "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 kind)
  list(GET fields 1 value)
  list(GET fields 2 want)
  request_check_failure(failure TEST "${value}" ${kind})
  if(want STREQUAL "")
    if(NOT failure STREQUAL "")
      string(APPEND wrong "${kind} '${value}': refused (${failure}), want it passed\n")
    endif()
  else()
    string(FIND "${failure}" "${want}" at)
    if(at EQUAL -1)
      string(APPEND wrong "${kind} '${value}': got '${failure}', want a failure with '${want}'\n")
    endif()
  endif()
endforeach()

# How the generators write a value of each kind.
set(writes
  "request_literal|host|git.example.org|\"git.example.org\""
  "request_literal|seconds|10|10"
  "request_shown|test_length||none"
  "request_shown|test_length|23|23")
foreach(case IN LISTS writes)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 function)
  list(GET fields 1 kind)
  list(GET fields 2 value)
  list(GET fields 3 want)
  cmake_language(CALL ${function} got ${kind} "${value}")
  if(NOT got STREQUAL want)
    string(APPEND wrong "${function}(${kind} '${value}'): got '${got}', want '${want}'\n")
  endif()
endforeach()

if(wrong)
  message(FATAL_ERROR "${wrong}")
endif()
