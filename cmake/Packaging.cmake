# The Debian package of the command: `make package`, or `cpack -G DEB` in the
# build directory. It holds what `cmake --install` installs, that is
# /usr/sbin/request and its manual page, and nothing else: no other target of
# the tree has install rules, and the imported GoogleTest adds none.

set(REQUEST_PACKAGE_MAINTAINER "Bramlet administrators <root@bramlet.example>"
    CACHE STRING "Maintainer field of the Debian package (Name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME request)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${REQUEST_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# CPack puts the summary in front as the first line of the control field.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "An administrator's command for a shared multi-user host. Members file a
request by creating an entry named after their login in a queue directory
under /bramlet/requests. Each run creates the missing Gitea accounts through
the Gitea API, links members' public_gemini directories into the Gemini
server's users directory, tells each member by local mail and removes the
requests it completed.
.
This build talks to https://${GITEA_HOST}/ and gives new accounts addresses
under ${MAIL_DOMAIN}.")

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REQUEST_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The shared libraries' packages come from dpkg-shlibdeps (dpkg-dev); the
# certificates are read at run time to verify the Gitea server. A mail system
# is wanted but not forced: the host may provide /usr/sbin/sendmail otherwise.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-mta | mail-transport-agent")

set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

if(BUILD_TESTING)
  add_test(NAME install_contents
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DSCRATCH=${PROJECT_BINARY_DIR}/install-contents
                   "-DEXPECTED=usr/${CMAKE_INSTALL_SBINDIR}/request|usr/${CMAKE_INSTALL_MANDIR}/man8/request.8.gz"
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckInstall.cmake)
endif()
