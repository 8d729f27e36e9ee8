# The Debian package is built from debian/ with Debian's own tooling
# (`make package`, scripts/package). It takes what `cmake --install` installs,
# /usr/sbin/request and its manual page, and adds the units and the tmpfiles
# entry from debian/. No other target of the tree has install rules, and the
# imported GoogleTest adds none; install_contents keeps it that way, since a
# stray install rule would put test programs or libraries into the package.
if(BUILD_TESTING)
  add_test(NAME install_contents
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DSCRATCH=${PROJECT_BINARY_DIR}/install-contents
                   "-DEXPECTED=usr/${CMAKE_INSTALL_SBINDIR}/request|usr/${CMAKE_INSTALL_MANDIR}/man8/request.8.gz"
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckInstall.cmake)
endif()

# The service unit and the script it runs carry build settings: the least
# time between two starts of the command, and a stop timeout that covers the
# longest a run holds one request. They are made here, beside the build,
# from debian/templates/ (out of debian/ itself, where the packaging tools
# would take a name such as request.service.in for a file of theirs, and
# dh_installsystemd warns of a package "request@"), and debian/rules puts them
# where the packaging tools find them.
# The path unit, the tmpfiles entry and the script's queues come from the
# build's kinds of request (RequestKinds.cmake); the tmpfiles entry and the
# maintainer scripts (request.postrm; debhelper adds its own pieces to them
# and makes the rest) name the state folder of the fixed places.
set(RUN_COMMAND "\"${CMAKE_INSTALL_FULL_SBINDIR}/request\"")
request_kind_queues(RUN_QUEUE_PATHS " ")
set(RUN_DELIVERY_WAIT 30)
math(EXPR STOP_TIMEOUT "2 * ${GITEA_CALL_TIMEOUT} + ${MAIL_TIMEOUT} + ${RUN_DELIVERY_WAIT} + 30")
request_kind_path_watches(PATH_WATCHES)
request_kind_tmpfiles(QUEUE_FOLDERS)
request_fixed_variables()
# Where the command itself writes, from the tables: each queue (removing
# entries), each kind's links folder (a fixed place) and its state folder.
# The service may write nowhere else of the host but there, in the mail
# transports' own folders and, for the transport's local deliveries, the
# members' homes (debian/templates/request.service.in says why).
request_kind_queues(queue_paths ";")
set(COMMAND_WRITES ${queue_paths})
get_property(kinds GLOBAL PROPERTY REQUEST_KINDS)
foreach(kind IN LISTS kinds)
  get_property(links GLOBAL PROPERTY REQUEST_KINDS_${kind}_links)
  if(NOT links STREQUAL "")
    list(APPEND COMMAND_WRITES "${links}")
  endif()
endforeach()
list(APPEND COMMAND_WRITES "${STATE_DIR}")
list(REMOVE_DUPLICATES COMMAND_WRITES)
list(JOIN COMMAND_WRITES " " COMMAND_WRITES)
# The units' runtime folder, under /run: the service makes it, its script
# keeps its listings there, and a purge removes it.
set(RUNTIME_DIRECTORY request)
# Every template there is made (debian/rules copies each).
file(GLOB templates CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/debian/templates
     ${PROJECT_SOURCE_DIR}/debian/templates/*.in)
foreach(template IN LISTS templates)
  string(REGEX REPLACE "\\.in$" "" file "${template}")
  configure_file(${PROJECT_SOURCE_DIR}/debian/templates/${template} ${PROJECT_BINARY_DIR}/debian/${file} @ONLY)
endforeach()
