# Every dependency is a Debian 12 package (scripts/bootstrap installs them);
# for Windows, scripts/windows-deps builds the same libraries from Debian's
# source packages, static but for Qt, and cmake/mingw-w64.cmake finds them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(pugixml REQUIRED)
find_package(CLI11 REQUIRED)

# kqz_pkg_check(PREFIX MODULE): pkg_check_modules(... IMPORTED_TARGET); the
# Windows libraries are static, so there the target carries what the module
# needs for static linking (--static) as well.
macro(kqz_pkg_check prefix module)
  if(WIN32)
    pkg_check_modules(${prefix} REQUIRED ${module})
    add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
    target_include_directories(PkgConfig::${prefix} INTERFACE ${${prefix}_STATIC_INCLUDE_DIRS})
    target_compile_options(PkgConfig::${prefix} INTERFACE ${${prefix}_STATIC_CFLAGS_OTHER})
    # After the objects that need them, in pkg-config's order.
    target_link_libraries(PkgConfig::${prefix} INTERFACE ${${prefix}_STATIC_LDFLAGS})
  else()
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  endif()
endmacro()

kqz_pkg_check(XLSXWRITER xlsxwriter)
kqz_pkg_check(LIBISAL libisal)

# The server and what only it, its tests and the benchmarks use.
if(KQZ_BUILD_SERVER)
  find_package(SQLite3 REQUIRED)
  find_package(PostgreSQL REQUIRED)
  # Boost.Asio and Boost.Beast (header-only) carry kqz-server's HTTP layer.
  find_package(Boost 1.74 REQUIRED)
endif()
if(KQZ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KQZ_BUILD_TESTS OR KQZ_BUILD_BENCH)
  # The fake and real HTTP servers of the tests and benchmarks.
  kqz_pkg_check(HTTPLIB cpp-httplib)
endif()
if(KQZ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # Deflate engines compared with zlib by bench_codec.
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
endif()
if(KQZ_BUILD_APP)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)
endif()
