# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, POSIX
# threads), against the libraries and Qt that scripts/windows-deps builds.
#
# The libraries live outside the tree, in a folder named after a hash of
# scripts/windows-deps and of this file, under /var/cache/kqz/windows-deps
# (or under $KQZ_WINDOWS_DEPS): a change to either asks for a new build of
# them. While scripts/windows-deps runs, it points KQZ_WINDOWS_DEPS_PREFIX at
# the folder it is filling.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kqz_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kqz_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kqz_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kqz_mingw}-windres)
set(CMAKE_AR ${kqz_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${kqz_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{KQZ_WINDOWS_DEPS_PREFIX})
  set(KQZ_WINDOWS_DEPS_PREFIX "$ENV{KQZ_WINDOWS_DEPS_PREFIX}")
else()
  get_filename_component(kqz_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  file(READ "${kqz_source_dir}/scripts/windows-deps" kqz_deps_script)
  file(READ "${CMAKE_CURRENT_LIST_FILE}" kqz_deps_toolchain)
  string(SHA256 kqz_deps_key "${kqz_deps_script}${kqz_deps_toolchain}")
  string(SUBSTRING "${kqz_deps_key}" 0 16 kqz_deps_key)
  if(DEFINED ENV{KQZ_WINDOWS_DEPS})
    set(kqz_deps_root "$ENV{KQZ_WINDOWS_DEPS}")
  else()
    set(kqz_deps_root /var/cache/kqz/windows-deps)
  endif()
  set(KQZ_WINDOWS_DEPS_PREFIX "${kqz_deps_root}/${kqz_deps_key}")
  if(NOT EXISTS "${KQZ_WINDOWS_DEPS_PREFIX}/kqz-windows-deps.txt")
    message(FATAL_ERROR "The Windows libraries are not built (${KQZ_WINDOWS_DEPS_PREFIX}): run scripts/windows-deps")
  endif()
endif()

# Look for libraries and headers only in that folder and in mingw's own
# sysroot, never in the build machine's /usr; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${KQZ_WINDOWS_DEPS_PREFIX}" /usr/${kqz_mingw})
set(CMAKE_PREFIX_PATH "${KQZ_WINDOWS_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KQZ_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Qt's moc, rcc and uic come from the build machine's Qt of the same release.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

