# Desktop integration: a menu entry that starts the installed executable and the program's icon
# in the hicolor theme (48x48 and scalable), where freedesktop desktops look for them.
include(GNUInstallDirs)

# The entry and its actions (the tray menu's commands, for desktops without a tray) name the
# executable by its full path, which is known only at install time
# (cmake --install --prefix may differ from the configured prefix); the executable goes to
# <prefix>/bin (see CMakeLists.txt beside this file).
install(CODE "
  file(READ \"${CMAKE_CURRENT_LIST_DIR}/vestrak.desktop.in\" entry)
  string(REPLACE \"@VESTRAK_INSTALLED_EXECUTABLE@\" \"\${CMAKE_INSTALL_PREFIX}/bin/vestrak\" entry \"\${entry}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entry/vestrak.desktop\" \"\${entry}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entry/vestrak.desktop\")
")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/vestrak-48.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME vestrak.png)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/vestrak.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
