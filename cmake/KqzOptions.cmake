# One interface target carries the language level, warnings and build
# flavour flags; every target of ours links it.
add_library(kqz_options INTERFACE)
target_compile_features(kqz_options INTERFACE cxx_std_20)
target_include_directories(kqz_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kqz_version.hpp.in ${PROJECT_BINARY_DIR}/generated/kqz_version.hpp @ONLY)

# Compiler flags apply to C++ only: a Windows program's resource script goes
# through windres, which takes none of them.
set(kqz_warnings
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Wcast-qual)
target_compile_options(kqz_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${kqz_warnings}>")

if(KQZ_WARNINGS_AS_ERRORS)
  target_compile_options(kqz_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

if(KQZ_SANITIZE)
  set(kqz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(kqz_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${kqz_sanitize}>")
  target_link_options(kqz_options INTERFACE -fsanitize=address,undefined)
endif()

if(WIN32)
  # Windows 10 and later (as Qt 6); no min and max macros from <windows.h>,
  # which curl's and Qt's headers bring in.
  target_compile_definitions(kqz_options INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
endif()

if(KQZ_HARDEN)
  # mingw-w64's _FORTIFY_SOURCE checks live in libssp, which GCC links (as
  # libssp-0.dll, shipped with the other runtime DLLs) whenever the stack
  # protector is on.
  target_compile_definitions(kqz_options INTERFACE _GLIBCXX_ASSERTIONS)
  set(kqz_harden -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  if(NOT WIN32)
    # Windows probes every page of a large frame itself (___chkstk_ms), and
    # GCC 12 crashes on this option with 64-bit SEH (seh_emit_stackalloc).
    list(APPEND kqz_harden -fstack-clash-protection)
  endif()
  target_compile_options(kqz_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${kqz_harden}>")
  if(WIN32)
    # The PE counterparts of the ELF hardening: relocatable image with a
    # 64-bit randomised base (ASLR), data pages not executable (DEP).
    # The stack protector on the link line too: GCC then links libssp.
    target_link_options(kqz_options INTERFACE -fstack-protector-strong -Wl,--dynamicbase,--nxcompat,--high-entropy-va)
  else()
    target_link_options(kqz_options INTERFACE -Wl,-z,relro,-z,now)
  endif()
endif()

# Third-party headers are system headers: their warnings are not ours.
set(CMAKE_NO_SYSTEM_FROM_IMPORTED OFF)
