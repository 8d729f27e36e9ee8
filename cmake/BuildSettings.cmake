# The build settings, each written once here: its name (a CMake cache
# variable), default, check, C++ constant, the value the end-to-end tests'
# short-limits build uses, and one line of documentation. Everything else is
# made from this table: the cache variables and their checks, the configure
# summary, the command's configuration object (config.cc) and the short-limits
# one, request(8)'s BUILD-TIME SETTINGS section, and settings.json in the build
# tree, which every test tool (the end-to-end sandbox, the booted system, the
# bench, the demo) reads instead of restating a value.
#
# A new setting is one row here plus its use; a check is "host" (a DNS name)
# or "seconds" (a whole number above 0).
#
#   request_setting(NAME DEFAULT CHECK CXX_CONSTANT SHORT_VALUE DOCUMENTATION)
#
# CXX_CONSTANT "-" is a setting of the package's units alone, not of the
# command. SHORT_VALUE "-" keeps the setting's own value in the short-limits build. The
# time limits there differ from each other, so that a test can tell which one
# ended a call.
set(REQUEST_SETTINGS "")

# Keeps one row of a table: appends key to the global list TABLE and each
# named variable of the caller as the global property TABLE_key_field.
macro(request_table_row table key)
  set_property(GLOBAL APPEND PROPERTY ${table} ${key})
  foreach(field ${ARGN})
    set_property(GLOBAL PROPERTY ${table}_${key}_${field} "${${field}}")
  endforeach()
endmacro()

function(request_setting name default check cxx short doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  set(value "${${name}}")
  if(check STREQUAL "host")
    # At most 253 characters in labels of 1 to 63 letters, digits and inner
    # hyphens: it goes into a URL, a mail address and the package's version.
    string(LENGTH "${value}" length)
    if(length GREATER 253 OR NOT value MATCHES "^[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?)*$")
      message(FATAL_ERROR "${name} must be a DNS name (letters, digits, inner hyphens, dots), not '${value}'")
    endif()
    string(REPLACE "." ";" labels "${value}")
    foreach(label IN LISTS labels)
      string(LENGTH "${label}" length)
      if(length GREATER 63)
        message(FATAL_ERROR "${name}: the label '${label}' is longer than 63 characters")
      endif()
    endforeach()
  elseif(check STREQUAL "seconds")
    if(NOT value MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${name} must be a whole number of seconds above 0, not '${value}'")
    endif()
  else()
    message(FATAL_ERROR "request_setting(${name}): unknown check '${check}'")
  endif()
  if(short STREQUAL "-")
    set(short "${value}")
  endif()
  request_table_row(REQUEST_SETTINGS ${name} default check cxx short doc)
endfunction()

request_setting(GITEA_HOST "git.bramlet.example" host giteaHost -
  "host name of the Gitea server, reached as https://GITEA_HOST/api/v1/")
request_setting(MAIL_DOMAIN "bramlet.example" host mailDomain -
  "new accounts get the address LOGIN@MAIL_DOMAIN")
request_setting(GITEA_CONNECT_TIMEOUT 10 seconds giteaConnectTimeoutSeconds 2
  "seconds allowed to connect to the Gitea server (TCP and TLS)")
request_setting(GITEA_STALL_TIMEOUT 60 seconds giteaStallTimeoutSeconds 3
  "a call fails when, once its request is sent, no byte moves for this many seconds")
request_setting(GITEA_CALL_TIMEOUT 120 seconds giteaCallTimeoutSeconds 7
  "seconds one whole call to the Gitea server may take, redirects included")
request_setting(MAIL_TIMEOUT 300 seconds mailTimeoutSeconds 4
  "seconds the mail program may take for one message before it is killed")
request_setting(RUN_INTERVAL 5 seconds - -
  "least seconds between two starts of the command by the package's units (request.service)")

# The places fixed in the code, the same on every host: not cache variables,
# but written here once all the same, for config.h (as constexpr constants, in
# the generated config_generated.h) and for settings.json, so that test tools read
# them instead of restating them.
#
#   request_fixed(NAME CXX_CONSTANT VALUE DOCUMENTATION)
function(request_fixed name cxx value doc)
  request_table_row(REQUEST_FIXED ${name} cxx value doc)
endfunction()

request_fixed(REQUEST_ROOT requestRootPath "/bramlet/requests"
  "Root of the request queues; each kind of request has a subdirectory.")
request_fixed(HOME_DIR homePath "/home"
  "Members' home directories: a member's content is in homePath/LOGIN/public_gemini.")
request_fixed(GEMINI_USERS_DIR geminiUsersPath "/home/gemini/users"
  "The Gemini server's users directory, where the command places one link per member.")
request_fixed(STATE_DIR stateDirPath "/var/lib/request"
  "The command's own state, root's alone: what must outlive a run, or keep two runs apart.")
request_fixed(USER_STATE_DIR userStateDirPath ".local/state/request"
  "The state of an administrator who is not root: this folder of its home directory as the user database gives it.")
request_fixed(SENDMAIL sendmailPath "/usr/sbin/sendmail"
  "The mail submission program, started directly (no shell, no search path).")
request_fixed(ADMIN_GROUP adminGroup "admin"
  "Members of this system group may run the command.")

# config_generated.h, which common/config.h includes: the fixed places as
# constexpr constants and the declarations of the build settings, whose
# definitions are in config.cc (request_settings_source).
function(request_config_header path)
  set(text "// Made by CMake from cmake/BuildSettings.cmake; see common/config.h.\n\n#pragma once\n\n")
  string(APPEND text "#include <string_view>\n\nnamespace config {\n")
  get_property(names GLOBAL PROPERTY REQUEST_FIXED)
  foreach(name IN LISTS names)
    foreach(field cxx value doc)
      get_property(${field} GLOBAL PROPERTY REQUEST_FIXED_${name}_${field})
    endforeach()
    string(APPEND text "\n// ${doc}\ninline constexpr std::string_view ${cxx} = \"${value}\";\n")
  endforeach()
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  foreach(name IN LISTS names)
    foreach(field check cxx doc)
      get_property(${field} GLOBAL PROPERTY REQUEST_SETTINGS_${name}_${field})
    endforeach()
    if(cxx STREQUAL "-")
      continue()
    endif()
    set(type "long")
    if(check STREQUAL "host")
      set(type "std::string_view")
    endif()
    string(APPEND text "\n// ${name}: ${doc}.\nextern const ${type} ${cxx};\n")
  endforeach()
  string(APPEND text "\n}  // namespace config\n")
  request_write_if_changed("${path}" "${text}")
endfunction()

# The definitions of config.h's build settings, as C++ source, with each
# setting's own value or (SHORT) the short-limits build's.
function(request_settings_source out short)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(text "// Made by CMake from cmake/BuildSettings.cmake; see common/config.h.\n\n")
  string(APPEND text "#include \"common/config.h\"\n\nnamespace config {\n\n")
  foreach(name IN LISTS names)
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    get_property(cxx GLOBAL PROPERTY REQUEST_SETTINGS_${name}_cxx)
    if(cxx STREQUAL "-")
      continue()
    endif()
    if(short)
      get_property(value GLOBAL PROPERTY REQUEST_SETTINGS_${name}_short)
    else()
      set(value "${${name}}")
    endif()
    if(check STREQUAL "host")
      # The check leaves nothing that would need escaping in a C++ literal.
      string(APPEND text "const std::string_view ${cxx} = \"${value}\";\n")
    else()
      string(APPEND text "const long ${cxx} = ${value};\n")
    endif()
  endforeach()
  string(APPEND text "\n}  // namespace config\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes the file only when its content changes, so nothing rebuilds for nothing.
function(request_write_if_changed path text)
  file(CONFIGURE OUTPUT "${path}" CONTENT "${text}" @ONLY)
endfunction()

# The troff of request(8)'s BUILD-TIME SETTINGS list.
function(request_settings_man out)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(text "")
  foreach(name IN LISTS names)
    get_property(doc GLOBAL PROPERTY REQUEST_SETTINGS_${name}_doc)
    # A sentence of its own there: capitalised, hyphens as troff wants them.
    string(SUBSTRING "${doc}" 0 1 first)
    string(SUBSTRING "${doc}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    set(doc "${first}${rest}")
    string(REPLACE "-" "\\-" doc "${doc}")
    string(REPLACE "-" "\\-" value "${${name}}")
    string(APPEND text ".TP\n.B ${name}\n${doc}: ${value}.\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# settings.json: {"settings": {NAME: value}, "short": {NAME: value}, "fixed": {NAME: value},
# "kinds": [the rows of RequestKinds.cmake]}.
function(request_settings_json path)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(own "")
  set(short "")
  foreach(name IN LISTS names)
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    get_property(shortValue GLOBAL PROPERTY REQUEST_SETTINGS_${name}_short)
    if(check STREQUAL "host")
      list(APPEND own "\"${name}\": \"${${name}}\"")
      list(APPEND short "\"${name}\": \"${shortValue}\"")
    else()
      list(APPEND own "\"${name}\": ${${name}}")
      list(APPEND short "\"${name}\": ${shortValue}")
    endif()
  endforeach()
  set(fixed "")
  get_property(names GLOBAL PROPERTY REQUEST_FIXED)
  foreach(name IN LISTS names)
    get_property(value GLOBAL PROPERTY REQUEST_FIXED_${name}_value)
    list(APPEND fixed "\"${name}\": \"${value}\"")
  endforeach()
  list(JOIN own ",\n    " own)
  list(JOIN short ",\n    " short)
  list(JOIN fixed ",\n    " fixed)
  request_kinds_json(kinds)
  request_write_if_changed("${path}"
    "{\n  \"settings\": {\n    ${own}\n  },\n  \"short\": {\n    ${short}\n  },\n  \"fixed\": {\n    ${fixed}\n  },\n  \"kinds\": ${kinds}\n}\n")
endfunction()

function(request_settings_summary)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  foreach(name IN LISTS names)
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    string(LENGTH "${name}" length)
    math(EXPR pad "22 - ${length}")
    string(REPEAT " " ${pad} spaces)
    set(unit "")
    if(check STREQUAL "seconds")
      set(unit " s")
    endif()
    message(STATUS "  ${name}${spaces}= ${${name}}${unit}")
  endforeach()
endfunction()

# The rows README.md's tables of settings and fixed places must hold, one per
# setting and one per place:
# | `NAME` | `DEFAULT` | documentation |
# | `NAME` | `VALUE` | documentation |
function(request_readme_rows out)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(rows "")
  foreach(name IN LISTS names)
    get_property(default GLOBAL PROPERTY REQUEST_SETTINGS_${name}_default)
    get_property(doc GLOBAL PROPERTY REQUEST_SETTINGS_${name}_doc)
    list(APPEND rows "| `${name}` | `${default}` | ${doc} |")
  endforeach()
  get_property(names GLOBAL PROPERTY REQUEST_FIXED)
  foreach(name IN LISTS names)
    foreach(field value doc)
      get_property(${field} GLOBAL PROPERTY REQUEST_FIXED_${name}_${field})
    endforeach()
    list(APPEND rows "| `${name}` | `${value}` | ${doc} |")
  endforeach()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

# Each fixed place as the variable NAME and its parent folder as NAME_PARENT,
# in the caller, for the files configure_file makes (request(8), the units);
# with TROFF, hyphens as troff wants them.
function(request_fixed_variables)
  get_property(names GLOBAL PROPERTY REQUEST_FIXED)
  foreach(name IN LISTS names)
    get_property(value GLOBAL PROPERTY REQUEST_FIXED_${name}_value)
    get_filename_component(parent "${value}" DIRECTORY)
    foreach(pair "${name};${value}" "${name}_PARENT;${parent}")
      list(POP_FRONT pair variable)
      if(ARGV0 STREQUAL "TROFF")
        string(REPLACE "-" "\\-" pair "${pair}")
      endif()
      set(${variable} "${pair}" PARENT_SCOPE)
    endforeach()
  endforeach()
endfunction()
