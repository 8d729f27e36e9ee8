# The kinds of request, each written once here: its queue folder under the
# request root, the processor that handles it and, for a kind that links a
# member's folder into a server's folder, the subject of its welcome mail, the
# links folder (a fixed place of BuildSettings.cmake), the member's folder in
# their home and the welcome mail's middle paragraph (the Gitea processor's
# mail is its own). The command runs the processors in this order
# (request/kinds.h, made into kinds_generated.h); the units' path watches, the
# tmpfiles entry and request-run's queues are made from it
# (cmake/Packaging.cmake), so are request(8)'s examples that list the queues,
# and settings.json lists it for the test tools, which run every link kind's
# cases for each.
#
#   request_kind(QUEUE gitea)
#   request_kind(QUEUE link SUBJECT LINKS_FOLDER MEMBER_FOLDER WELCOME)
#
# A new kind of the link processor is one row here (and its links folder one
# of the fixed places); the texts of its lines follow from the row ("failed to
# process QUEUE request for LOGIN: ...", "MEMBER_FOLDER missing for LOGIN").
# The kinds_prose test (tests/manifest/docs_test.py) names each place of
# README.md and request(8) that must say the same of the new kind as of the
# others, and tests/data/welcome_mails.json needs its welcome mail.
function(request_kind queue processor)
  if(NOT queue MATCHES "^[a-z][a-z0-9_-]*$")
    message(FATAL_ERROR "request_kind: '${queue}' is not a queue folder name")
  endif()
  set(subject "")
  set(links "")
  set(member "")
  set(welcome "")
  if(processor STREQUAL "link")
    if(NOT ARGC EQUAL 6)
      message(FATAL_ERROR "request_kind(${queue} link ...) needs SUBJECT LINKS_FOLDER MEMBER_FOLDER WELCOME")
    endif()
    set(subject "${ARGV2}")
    get_property(links GLOBAL PROPERTY REQUEST_FIXED_${ARGV3}_value)
    if(links STREQUAL "")
      message(FATAL_ERROR "request_kind(${queue}): '${ARGV3}' is no fixed place of BuildSettings.cmake")
    endif()
    set(member "${ARGV4}")
    set(welcome "${ARGV5}")
    if("${subject}${member}${welcome}" MATCHES "[\"\\\\]")
      message(FATAL_ERROR "request_kind(${queue}): its texts may hold no quote or backslash")
    endif()
  elseif(NOT processor STREQUAL "gitea" OR NOT ARGC EQUAL 2)
    message(FATAL_ERROR "request_kind(${queue}): the processor is gitea (no more fields) or link")
  endif()
  request_table_row(REQUEST_KINDS ${queue} processor subject links member welcome)
endfunction()

request_kind(gitea gitea)
request_kind(gemini link gemini GEMINI_USERS_DIR public_gemini
  "you requested a gemini space on the bramlet. this space has been activated and anything you do in your public_gemini directory should now be reflected by the server.")

# kinds_generated.h: the rows as a constexpr table (see request/kinds.h).
function(request_kinds_header path)
  get_property(queues GLOBAL PROPERTY REQUEST_KINDS)
  set(text "// Made by CMake from cmake/RequestKinds.cmake; see request/kinds.h.\n\n#pragma once\n\n")
  string(APPEND text "#include \"request/kinds.h\"\n\nnamespace request {\n\n")
  string(APPEND text "inline constexpr KindRow kKindRows[] = {\n")
  foreach(queue IN LISTS queues)
    foreach(field processor subject links member welcome)
      get_property(${field} GLOBAL PROPERTY REQUEST_KINDS_${queue}_${field})
    endforeach()
    string(APPEND text "    {\"${queue}\", Processor::${processor}, \"${subject}\", \"${links}\", \"${member}\",\n")
    string(APPEND text "     \"${welcome}\"},\n")
  endforeach()
  string(APPEND text "};\n\n}  // namespace request\n")
  request_write_if_changed("${path}" "${text}")
endfunction()

# The queues' folders, absolute (under ROOT, the request root unless given),
# separated by `separator`.
function(request_kind_queues out separator)
  get_property(queues GLOBAL PROPERTY REQUEST_KINDS)
  get_property(root GLOBAL PROPERTY REQUEST_FIXED_REQUEST_ROOT_value)
  if(ARGC GREATER 2)
    set(root "${ARGV2}")
  endif()
  set(paths "")
  foreach(queue IN LISTS queues)
    list(APPEND paths "${root}/${queue}")
  endforeach()
  list(JOIN paths "${separator}" paths)
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# The kinds for settings.json: a JSON array of objects.
function(request_kinds_json out)
  get_property(queues GLOBAL PROPERTY REQUEST_KINDS)
  set(items "")
  foreach(queue IN LISTS queues)
    foreach(field processor subject links member welcome)
      get_property(${field} GLOBAL PROPERTY REQUEST_KINDS_${queue}_${field})
    endforeach()
    list(APPEND items "{\"queue\": \"${queue}\", \"processor\": \"${processor}\", \"subject\": \"${subject}\", \"links_folder\": \"${links}\", \"member_folder\": \"${member}\"}")
  endforeach()
  list(JOIN items ",\n    " items)
  set(${out} "[\n    ${items}\n  ]" PARENT_SCOPE)
endfunction()

# The path unit's watches: a PathChanged= line a queue.
function(request_kind_path_watches out)
  request_kind_queues(paths ";")
  set(lines "")
  foreach(path IN LISTS paths)
    list(APPEND lines "PathChanged=${path}")
  endforeach()
  list(JOIN lines "\n" lines)
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The tmpfiles lines of the request root, the folder above it and each queue:
# the queues sticky and writable by all, so that members file without seeing
# or removing one another's entries; ":" keeps a mode or owner the
# administrator has changed.
function(request_kind_tmpfiles out)
  get_property(root GLOBAL PROPERTY REQUEST_FIXED_REQUEST_ROOT_value)
  get_filename_component(above "${root}" DIRECTORY)
  set(lines "")
  if(NOT above STREQUAL "/")
    list(APPEND lines "d ${above} :0755 :root :root -")
  endif()
  list(APPEND lines "d ${root} :0755 :root :root -")
  request_kind_queues(paths ";")
  foreach(path IN LISTS paths)
    list(APPEND lines "d ${path} :1733 :root :root -")
  endforeach()
  list(JOIN lines "\n" lines)
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
