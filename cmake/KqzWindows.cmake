# What a Windows program carries besides its code: version information from
# the one version source (project VERSION and KQZ_BUILD_NUMBER), the
# application manifest (UTF-8 code page, per-monitor DPI awareness) and, for
# the desktop client, the icon, made from packaging/icons at build time.
set(kqz_windows_dir ${PROJECT_SOURCE_DIR}/packaging/windows)

find_program(KQZ_ICOTOOL icotool REQUIRED)
set(kqz_windows_icon ${PROJECT_BINARY_DIR}/packaging/windows/kqz-basko.ico)
set(kqz_icon_pngs)
foreach(size 16 24 32 48 64 128)
  list(APPEND kqz_icon_pngs ${PROJECT_SOURCE_DIR}/packaging/icons/kqz-basko-${size}.png)
endforeach()
set(kqz_icon_large ${PROJECT_SOURCE_DIR}/packaging/icons/kqz-basko-256.png)
add_custom_command(OUTPUT ${kqz_windows_icon}
                   COMMAND ${KQZ_ICOTOOL} --create --output=${kqz_windows_icon} ${kqz_icon_pngs}
                           --raw=${kqz_icon_large}
                   DEPENDS ${kqz_icon_pngs} ${kqz_icon_large}
                   COMMENT "Windows icon from packaging/icons"
                   VERBATIM)
add_custom_target(kqz_windows_icon DEPENDS ${kqz_windows_icon})

# kqz_windows_resources(TARGET DESCRIPTION text [ICON]): the resources of
# TARGET's executable.
function(kqz_windows_resources target)
  cmake_parse_arguments(ARG "ICON" "DESCRIPTION" "" ${ARGN})
  set(KQZ_RC_NAME ${target})
  set(KQZ_RC_FILE ${target}.exe)
  set(KQZ_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(KQZ_RC_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${KQZ_BUILD_NUMBER})
  set(KQZ_RC_VERSION_COMMAS
      ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${KQZ_BUILD_NUMBER})
  set(resources_dir ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
  set(KQZ_RC_MANIFEST ${resources_dir}/${target}.manifest)
  configure_file(${kqz_windows_dir}/program.manifest.in ${KQZ_RC_MANIFEST} @ONLY)
  set(depends ${KQZ_RC_MANIFEST})
  if(ARG_ICON)
    # IDI_ICON1 is also the icon Qt gives the program's windows.
    set(KQZ_RC_ICON_LINE "IDI_ICON1 ICON \"${kqz_windows_icon}\"")
    list(APPEND depends ${kqz_windows_icon})
    add_dependencies(${target} kqz_windows_icon)
  else()
    set(KQZ_RC_ICON_LINE "")
  endif()
  configure_file(${kqz_windows_dir}/program.rc.in ${resources_dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${resources_dir}/${target}.rc)
  set_source_files_properties(${resources_dir}/${target}.rc PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()
