# Desktop integration: a menu entry that starts the installed executable and the program's icon
# in the hicolor theme (48x48 and scalable), where freedesktop desktops look for them.
include(GNUInstallDirs)

# The executable goes to <prefix>/bin (see CMakeLists.txt beside this file).
set(VESTRAK_INSTALLED_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/bin/vestrak")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vestrak.desktop.in
               ${CMAKE_CURRENT_BINARY_DIR}/vestrak.desktop @ONLY)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vestrak.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/vestrak-48.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME vestrak.png)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/vestrak.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
