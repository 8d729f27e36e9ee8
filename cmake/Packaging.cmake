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
