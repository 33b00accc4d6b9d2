# The installable Debian package (cpack -G DEB in a build tree): the program in /usr/bin, the
# sherpa-onnx and ONNX Runtime libraries in a private folder that only the program's RPATH names,
# the desktop entry and the icon. The library dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

set(TALVEX_PRIVATE_LIB_DIR "lib/talvex")
set_target_properties(talvex PROPERTIES INSTALL_RPATH "$ORIGIN/../${TALVEX_PRIVATE_LIB_DIR}")

add_executable(app_icon_gen "${CMAKE_SOURCE_DIR}/tools/app_icon_gen.cpp")
target_link_libraries(app_icon_gen PRIVATE talvex_core)
set(TALVEX_APP_ICON "${CMAKE_BINARY_DIR}/lumen-quokkas.png")
add_custom_command(OUTPUT "${TALVEX_APP_ICON}"
  COMMAND app_icon_gen "${TALVEX_APP_ICON}"
  DEPENDS app_icon_gen
  COMMENT "Drawing the application icon")
add_custom_target(talvex_app_icon ALL DEPENDS "${TALVEX_APP_ICON}")

# The prebuilt libraries come with their symbol tables; installed as plain files, CPack's strip does not
# reach them, so stripped copies (as Debian strips shared libraries) are installed instead.
find_program(TALVEX_STRIP NAMES strip REQUIRED)
set(TALVEX_STRIPPED_LIBS "")
foreach(lib libsherpa-onnx-c-api.so libonnxruntime.so)
  set(out "${CMAKE_BINARY_DIR}/packaging/${lib}")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${TALVEX_STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded
            -o "${out}" "${TALVEX_SHERPA_DIR}/${lib}"
    DEPENDS "${TALVEX_SHERPA_DIR}/${lib}"
    COMMENT "Stripping ${lib} for the package"
    VERBATIM)
  list(APPEND TALVEX_STRIPPED_LIBS "${out}")
endforeach()

# Debian's documentation of the package: the copyright file with the licence of every component it
# ships (the fonts' OFL text taken from third_party/), and the changelog compressed as policy asks.
file(READ "${CMAKE_SOURCE_DIR}/third_party/golos-text/OFL.txt" TALVEX_OFL_TEXT)
string(REGEX REPLACE "[\r\n]+$" "" TALVEX_OFL_TEXT "${TALVEX_OFL_TEXT}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" TALVEX_OFL_TEXT "${TALVEX_OFL_TEXT}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" TALVEX_OFL_TEXT "${TALVEX_OFL_TEXT}")
string(REPLACE "\n" "\n " TALVEX_OFL_TEXT " ${TALVEX_OFL_TEXT}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/copyright.in" "${CMAKE_BINARY_DIR}/packaging/copyright" @ONLY)
set(TALVEX_CHANGELOG_GZ "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${TALVEX_CHANGELOG_GZ}"
  COMMAND gzip -9nc "${CMAKE_SOURCE_DIR}/packaging/changelog" > "${TALVEX_CHANGELOG_GZ}"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/changelog"
  COMMENT "Compressing the package's changelog")
add_custom_target(talvex_package_files ALL DEPENDS ${TALVEX_STRIPPED_LIBS} "${TALVEX_CHANGELOG_GZ}")

install(TARGETS talvex RUNTIME DESTINATION bin)
install(TARGETS talvex_page LIBRARY DESTINATION "${TALVEX_PRIVATE_LIB_DIR}")  # the web view, opened at run time
install(FILES ${TALVEX_STRIPPED_LIBS}
  DESTINATION "${TALVEX_PRIVATE_LIB_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${CMAKE_BINARY_DIR}/packaging/copyright" "${TALVEX_CHANGELOG_GZ}" DESTINATION share/doc/talvex-app
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/lumen-quokkas.desktop" DESTINATION share/applications)
install(FILES "${TALVEX_APP_ICON}" DESTINATION share/icons/hicolor/128x128/apps)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "talvex-app")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Dravik Quokka")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumen Quokkas: voice dictation for X11 desktops")
set(CPACK_PACKAGE_DESCRIPTION
    "Hold a key, speak, the text is pasted: offline speech recognition for any\napplication on an X11 desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lumen Quokkas <support@lumenquokkas.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${TALVEX_SHERPA_DIR}")
# Loaded at run time, so dpkg-shlibdeps cannot see them: the tray library, libcurl, and pkexec for
# installing updates with administrator rights.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1, libcurl4 (>= 7.88)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
include(CPack)
