# Every dependency is a Debian package that scripts/setup installs; nothing is
# downloaded at build time.
find_package(CURL 7.85 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  include(GoogleTest)
endif()
