# Keeps one row of a table: appends key to the global list TABLE and each
# named variable of the caller as the global property TABLE_key_field.
macro(request_table_row table key)
  set_property(GLOBAL APPEND PROPERTY ${table} ${key})
  foreach(field ${ARGN})
    set_property(GLOBAL PROPERTY ${table}_${key}_${field} "${${field}}")
  endforeach()
endmacro()

# The kinds of check a build setting's value passes, each written once here:
# how its value is validated, the C++ type of its constant, its JSON type in
# settings.json, the unit the configure summary writes after it, and what an
# empty value shows as in the summary, request(8) and README.md. The
# generators read a setting's kind of check instead of deciding by its name.
#
#   request_check(KIND VALIDATION CXX_TYPE JSON_TYPE UNIT EMPTY)
#
# VALIDATION is "dns-name" (labels of 1 to 63 letters, digits and inner
# hyphens, at most 253 characters in all: it goes into a URL, a mail address
# and the package's version) or "number LEAST [GREATEST]" (a whole number in
# that range). JSON_TYPE "string" quotes the value in C++ and JSON alike, where
# the check leaves nothing that would need escaping; "number" writes it bare.
# UNIT "-" is none. EMPTY "-" refuses an empty value (the validation decides);
# any other text accepts one and shows it so.
function(request_check kind validation cxx_type json_type unit empty)
  if(NOT json_type MATCHES "^(string|number)$")
    message(FATAL_ERROR "request_check(${kind}): the JSON type is string or number, not '${json_type}'")
  endif()
  if(unit STREQUAL "-")
    set(unit "")
  endif()
  request_table_row(REQUEST_CHECKS ${kind} validation cxx_type json_type unit empty)
endfunction()

request_check(host "dns-name" std::string_view string - -)
request_check(seconds "number 1" long number seconds -)
request_check(count "number 1" long number - -)

# Why VALUE fails the kind of check KIND (setting NAME's), in `out`; empty
# when it passes.
function(request_check_failure out name value kind)
  set(${out} "" PARENT_SCOPE)
  get_property(kinds GLOBAL PROPERTY REQUEST_CHECKS)
  if(NOT kind IN_LIST kinds)
    set(${out} "request_setting(${name}): unknown check '${kind}'" PARENT_SCOPE)
    return()
  endif()
  foreach(field validation unit empty)
    get_property(${field} GLOBAL PROPERTY REQUEST_CHECKS_${kind}_${field})
  endforeach()
  if(value STREQUAL "" AND NOT empty STREQUAL "-")
    return()
  endif()
  string(REPLACE " " ";" validation "${validation}")
  list(POP_FRONT validation how)
  if(how STREQUAL "dns-name")
    string(LENGTH "${value}" length)
    if(length GREATER 253 OR NOT value MATCHES "^[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?)*$")
      set(${out} "${name} must be a DNS name (letters, digits, inner hyphens, dots), not '${value}'" PARENT_SCOPE)
      return()
    endif()
    string(REPLACE "." ";" labels "${value}")
    foreach(label IN LISTS labels)
      string(LENGTH "${label}" length)
      if(length GREATER 63)
        set(${out} "${name}: the label '${label}' is longer than 63 characters" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  elseif(how STREQUAL "number")
    list(POP_FRONT validation least greatest)
    set(range "at least ${least}")
    if(NOT "${greatest}" STREQUAL "")
      set(range "from ${least} to ${greatest}")
    endif()
    # The length check keeps the comparisons within CMake's integers.
    string(LENGTH "${value}" length)
    if(NOT value MATCHES "^(0|[1-9][0-9]*)$" OR length GREATER 9 OR value LESS least
       OR (NOT "${greatest}" STREQUAL "" AND value GREATER greatest))
      set(of "")
      if(NOT unit STREQUAL "")
        set(of " of ${unit}")
      endif()
      set(${out} "${name} must be a whole number${of}, ${range}, not '${value}'" PARENT_SCOPE)
    endif()
  else()
    set(${out} "request_check(${kind}): unknown validation '${how}'" PARENT_SCOPE)
  endif()
endfunction()

# Fails the configure unless VALUE passes the kind of check KIND (setting NAME's).
function(request_validate name value kind)
  request_check_failure(failure ${name} "${value}" ${kind})
  if(failure)
    message(FATAL_ERROR "${failure}")
  endif()
endfunction()

# VALUE as the configure summary, request(8) and README.md show it: the
# kind's text for an empty value.
function(request_shown out kind value)
  get_property(empty GLOBAL PROPERTY REQUEST_CHECKS_${kind}_empty)
  if(value STREQUAL "")
    set(value "${empty}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# VALUE as a C++ or JSON literal of the kind KIND.
function(request_literal out kind value)
  get_property(json_type GLOBAL PROPERTY REQUEST_CHECKS_${kind}_json_type)
  if(json_type STREQUAL "string")
    set(value "\"${value}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The build settings, each written once here: its name (a CMake cache
# variable), default, kind of check (above), C++ constant and one line of
# documentation. Everything else is made from this table: the cache variables
# and their checks, the configure summary, the command's configuration object
# (config.cc) and those of the test builds (request_build_variant), request(8)'s
# BUILD-TIME SETTINGS section, settings.json in the build tree, which every
# test tool (the end-to-end sandbox, the booted system, the bench, the demo)
# reads instead of restating a value, and settings.sh beside it, which the
# package build (scripts/package) reads.
#
# A new setting is one row here plus its use.
#
#   request_setting(NAME DEFAULT CHECK CXX_CONSTANT DOCUMENTATION [PER_HOST])
#
# CXX_CONSTANT "-" is a setting of the package's units alone, not of the
# command. PER_HOST marks what differs from host to host: a package build must
# be given it, and the package's version names it.
#
# The Debian package build (debian/rules, through scripts/package) sets
# REQUEST_SETTINGS_FROM_ENV, and takes each setting the environment holds
# from there: `make package NAME=value` passes on any of them.
option(REQUEST_SETTINGS_FROM_ENV "Take each build setting the environment holds from there (the package build)" OFF)
set(REQUEST_SETTINGS "")

function(request_setting name default check cxx doc)
  set(per_host "${ARGN}")
  if(NOT per_host MATCHES "^(PER_HOST)?$")
    message(FATAL_ERROR "request_setting(${name}): unknown flag '${per_host}'")
  endif()
  if(REQUEST_SETTINGS_FROM_ENV AND DEFINED ENV{${name}})
    set(${name} "$ENV{${name}}" CACHE STRING "${doc}" FORCE)
  endif()
  set(${name} "${default}" CACHE STRING "${doc}")
  request_validate(${name} "${${name}}" ${check})
  request_table_row(REQUEST_SETTINGS ${name} default check cxx doc per_host)
endfunction()

request_setting(GITEA_HOST "git.bramlet.example" host giteaHost
  "host name of the Gitea server, whose API is reached at https://GITEA_HOST followed by GITEA_API_PATH" PER_HOST)
request_setting(MAIL_DOMAIN "bramlet.example" host mailDomain
  "new accounts get the address LOGIN@MAIL_DOMAIN" PER_HOST)
request_setting(GITEA_CONNECT_TIMEOUT 10 seconds giteaConnectTimeoutSeconds
  "seconds allowed to connect to the Gitea server (TCP and TLS)")
request_setting(GITEA_STALL_TIMEOUT 60 seconds giteaStallTimeoutSeconds
  "a call fails when, once its request is sent, no byte moves for this many seconds")
request_setting(GITEA_CALL_TIMEOUT 120 seconds giteaCallTimeoutSeconds
  "seconds one whole call to the Gitea server may take, redirects included")
request_setting(MAIL_TIMEOUT 300 seconds mailTimeoutSeconds
  "seconds the mail program may take for one message before it is killed")
request_setting(RUN_INTERVAL 5 seconds -
  "least seconds between two starts of the command by the package's units (request.service)")
request_setting(JOURNAL_FAILURES_PER_FILER 20 count journalFailuresPerFiler
  "in the journal, a run writes the lines of this many failed requests per queue and filer (the entries' owner), and counts the rest")

# A package is built for one host: it names each PER_HOST setting itself.
if(REQUEST_SETTINGS_FROM_ENV)
  set(missing "")
  set(example "")
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  foreach(name IN LISTS names)
    get_property(per_host GLOBAL PROPERTY REQUEST_SETTINGS_${name}_per_host)
    if(per_host)
      string(APPEND example " ${name}=...")
      if(NOT DEFINED ENV{${name}})
        list(APPEND missing ${name})
      endif()
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " and " missing)
    message(FATAL_ERROR "The package build needs ${missing}: make package${example}")
  endif()
endif()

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
request_fixed(GITEA_API_PATH giteaApiPath "/api/v1/"
  "The Gitea API's base path on its server: every call goes to https://GITEA_HOST followed by it and the call's own path.")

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
    get_property(type GLOBAL PROPERTY REQUEST_CHECKS_${check}_cxx_type)
    string(APPEND text "\n// ${name}: ${doc}.\nextern const ${type} ${cxx};\n")
  endforeach()
  string(APPEND text "\n}  // namespace config\n")
  request_write_if_changed("${path}" "${text}")
endfunction()

# Each setting's value in this tree, or in a build variant whose values are
# given as NAME VALUE pairs after `out`: sets out_NAME in the caller for each.
function(request_setting_values out)
  set(overrides ${ARGN})
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  foreach(name IN LISTS names)
    set(${out}_${name} "${${name}}" PARENT_SCOPE)
  endforeach()
  while(overrides)
    list(POP_FRONT overrides name value)
    if(NOT name IN_LIST names)
      message(FATAL_ERROR "'${name}' is no build setting of cmake/BuildSettings.cmake")
    endif()
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    request_validate(${name} "${value}" ${check})
    set(${out}_${name} "${value}" PARENT_SCOPE)
  endwhile()
endfunction()

# The definitions of config.h's build settings, as C++ source, with each
# setting's own value or, for a build variant, the NAME VALUE pairs after `out`.
function(request_settings_source out)
  request_setting_values(value ${ARGN})
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(text "// Made by CMake from cmake/BuildSettings.cmake; see common/config.h.\n\n")
  string(APPEND text "#include \"common/config.h\"\n\nnamespace config {\n\n")
  foreach(name IN LISTS names)
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    get_property(cxx GLOBAL PROPERTY REQUEST_SETTINGS_${name}_cxx)
    if(cxx STREQUAL "-")
      continue()
    endif()
    get_property(type GLOBAL PROPERTY REQUEST_CHECKS_${check}_cxx_type)
    request_literal(literal ${check} "${value_${name}}")
    string(APPEND text "const ${type} ${cxx} = ${literal};\n")
  endforeach()
  string(APPEND text "\n}  // namespace config\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A build of the command for the tests with other values of some settings,
# given as NAME VALUE pairs: its configuration object's source goes to
# `source_out`; settings.json lists the variant under `variant` with its
# binary, `binary`, and every setting's value in it.
function(request_build_variant variant binary source_out)
  set(overrides ${ARGN})
  request_settings_source(text ${overrides})
  request_table_row(REQUEST_VARIANTS ${variant} binary overrides)
  set(${source_out} "${text}" PARENT_SCOPE)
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
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    # A sentence of its own there: capitalised, hyphens as troff wants them.
    string(SUBSTRING "${doc}" 0 1 first)
    string(SUBSTRING "${doc}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    set(doc "${first}${rest}")
    string(REPLACE "-" "\\-" doc "${doc}")
    request_shown(value ${check} "${${name}}")
    string(REPLACE "-" "\\-" value "${value}")
    string(APPEND text ".TP\n.B ${name}\n${doc}: ${value}.\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The settings as a JSON object's members (NAME: value), this tree's or a
# build variant's (NAME VALUE pairs after `out`), joined by `separator`.
function(request_settings_json_members out separator)
  request_setting_values(value ${ARGN})
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(members "")
  foreach(name IN LISTS names)
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    request_literal(literal ${check} "${value_${name}}")
    list(APPEND members "\"${name}\": ${literal}")
  endforeach()
  list(JOIN members "${separator}" members)
  set(${out} "${members}" PARENT_SCOPE)
endfunction()

# settings.json: {"settings": {NAME: value}, "variants": {VARIANT: {"binary":
# path, "settings": {NAME: value}}}, "fixed": {NAME: value}, "kinds": [the rows
# of RequestKinds.cmake]}.
function(request_settings_json path)
  request_settings_json_members(own ",\n    ")
  set(variants "")
  get_property(names GLOBAL PROPERTY REQUEST_VARIANTS)
  foreach(variant IN LISTS names)
    get_property(binary GLOBAL PROPERTY REQUEST_VARIANTS_${variant}_binary)
    get_property(overrides GLOBAL PROPERTY REQUEST_VARIANTS_${variant}_overrides)
    request_settings_json_members(members ",\n        " ${overrides})
    list(APPEND variants "\"${variant}\": {\n      \"binary\": \"${binary}\",\n      \"settings\": {\n        ${members}\n      }\n    }")
  endforeach()
  list(JOIN variants ",\n    " variants)
  set(fixed "")
  get_property(names GLOBAL PROPERTY REQUEST_FIXED)
  foreach(name IN LISTS names)
    get_property(value GLOBAL PROPERTY REQUEST_FIXED_${name}_value)
    list(APPEND fixed "\"${name}\": \"${value}\"")
  endforeach()
  list(JOIN fixed ",\n    " fixed)
  request_kinds_json(kinds)
  request_write_if_changed("${path}"
    "{\n  \"settings\": {\n    ${own}\n  },\n  \"variants\": {\n    ${variants}\n  },\n  \"fixed\": {\n    ${fixed}\n  },\n  \"kinds\": ${kinds}\n}\n")
endfunction()

# settings.sh, for the shell (scripts/package): the settings' names in the
# manifest's order, those marked PER_HOST, and each one's value in this tree
# and default, as request_NAME and request_NAME_default, single-quoted.
function(request_settings_shell path)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(per_host_names "")
  set(values "")
  foreach(name IN LISTS names)
    get_property(default GLOBAL PROPERTY REQUEST_SETTINGS_${name}_default)
    get_property(per_host GLOBAL PROPERTY REQUEST_SETTINGS_${name}_per_host)
    if(per_host)
      list(APPEND per_host_names ${name})
    endif()
    foreach(pair "${name};${${name}}" "${name}_default;${default}")
      list(POP_FRONT pair variable)
      string(REPLACE "'" "'\\''" quoted "${pair}")
      string(APPEND values "request_${variable}='${quoted}'\n")
    endforeach()
  endforeach()
  list(JOIN names " " names)
  list(JOIN per_host_names " " per_host_names)
  request_write_if_changed("${path}"
    "# Made by CMake from cmake/BuildSettings.cmake: this tree's build settings.\nrequest_settings='${names}'\nrequest_per_host_settings='${per_host_names}'\n${values}")
endfunction()

function(request_settings_summary)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  foreach(name IN LISTS names)
    get_property(check GLOBAL PROPERTY REQUEST_SETTINGS_${name}_check)
    get_property(unit GLOBAL PROPERTY REQUEST_CHECKS_${check}_unit)
    string(LENGTH "${name}" length)
    math(EXPR pad "27 - ${length}")
    string(REPEAT " " ${pad} spaces)
    request_shown(value ${check} "${${name}}")
    if(NOT unit STREQUAL "" AND NOT "${${name}}" STREQUAL "")
      string(APPEND value " ${unit}")
    endif()
    message(STATUS "  ${name}${spaces}= ${value}")
  endforeach()
endfunction()

# The rows README.md's tables of settings and fixed places must hold, one per
# setting and one per place:
# | `NAME` | `DEFAULT` | documentation |   (an empty default as its kind shows it)
# | `NAME` | `VALUE` | documentation |
function(request_readme_rows out)
  get_property(names GLOBAL PROPERTY REQUEST_SETTINGS)
  set(rows "")
  foreach(name IN LISTS names)
    foreach(field default check doc)
      get_property(${field} GLOBAL PROPERTY REQUEST_SETTINGS_${name}_${field})
    endforeach()
    set(shown "`${default}`")
    if(default STREQUAL "")
      request_shown(shown ${check} "")
    endif()
    list(APPEND rows "| `${name}` | ${shown} | ${doc} |")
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

# The folders the molly-brown examples (examples/) serve the Gemini users
# folder from, as the variables MOLLY_BROWN_RELEASE_DOCBASE and
# MOLLY_BROWN_RELEASE_HOMEDOCBASE (HomeDocBase is relative to DocBase) in the
# caller, for Debian 12's (BOOKWORM) and Debian 13's (TRIXIE) molly-brown.
# Debian 12's follows the links out of DocBase: its DocBase is the folder
# above the users folder. Debian 13's follows a link only to a target inside
# DocBase: there DocBase is the deepest folder above both the users folder and
# the homes the links point into. With TROFF, hyphens as troff wants them.
function(request_molly_brown_folders)
  get_property(users GLOBAL PROPERTY REQUEST_FIXED_GEMINI_USERS_DIR_value)
  get_property(home GLOBAL PROPERTY REQUEST_FIXED_HOME_DIR_value)
  get_filename_component(bookworm "${users}" DIRECTORY)
  get_filename_component(bookworm_home "${users}" NAME)
  set(trixie "${home}")
  string(FIND "${users}/" "${trixie}/" at)
  while(NOT at EQUAL 0 AND NOT trixie STREQUAL "/")
    get_filename_component(trixie "${trixie}" DIRECTORY)
    string(FIND "${users}/" "${trixie}/" at)
  endwhile()
  file(RELATIVE_PATH trixie_home "${trixie}" "${users}")
  if(trixie_home STREQUAL "" OR trixie_home MATCHES "^\\.\\.")
    message(FATAL_ERROR "The Gemini users folder ${users} is no folder below the homes' ${trixie}")
  endif()
  foreach(pair "BOOKWORM_DOCBASE;${bookworm}" "BOOKWORM_HOMEDOCBASE;${bookworm_home}"
               "TRIXIE_DOCBASE;${trixie}" "TRIXIE_HOMEDOCBASE;${trixie_home}")
    list(POP_FRONT pair variable)
    if(ARGV0 STREQUAL "TROFF")
      string(REPLACE "-" "\\-" pair "${pair}")
    endif()
    set(MOLLY_BROWN_${variable} "${pair}" PARENT_SCOPE)
  endforeach()
endfunction()
