# Every dependency is a Debian package that scripts/setup installs; nothing is
# downloaded at build time.
find_package(CURL 7.85 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Reading the lookup's answer, which names the account it found.
find_package(nlohmann_json 3 REQUIRED)
if(BUILD_TESTING)
  # The tests' Python is Debian's: its packages serve them, and the sandbox of
  # the end-to-end tests holds the host's /usr and nothing else.
  set(Python3_ROOT_DIR /usr)
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
  # Fake passwd and group files for the admin check's unit tests.
  find_library(NSS_WRAPPER_LIBRARY nss_wrapper REQUIRED)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
