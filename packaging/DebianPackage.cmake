# The Debian package (scripts/package.sh): the files a Debian desktop expects beside the program
# and its menu entry, and CPack's DEB generator. Configure with -DCMAKE_INSTALL_PREFIX=/usr so
# that the autostart entry lands in /etc (scripts/package.sh does).
include(GNUInstallDirs)

set(VESTRAK_PACKAGE_MAINTAINER "Vestrak developers <vestrak@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
# The Debian revision names the release the package is built on ("1~deb12" on Debian 12, "1~deb13"
# on Debian 13): its Depends come from that release's libraries, so a package from one release does
# not install on the other, and the version and file name must tell the two apart.
cmake_host_system_information(RESULT vestrak_os QUERY DISTRIB_ID DISTRIB_VERSION_ID)
list(GET vestrak_os 0 vestrak_os_id)
list(GET vestrak_os 1 vestrak_os_version)
if(vestrak_os_id STREQUAL "debian" AND vestrak_os_version MATCHES "^[0-9]+$")
  set(vestrak_revision "1~deb${vestrak_os_version}")
else()
  set(vestrak_revision "1") # testing, unstable, or another system: no release to name
endif()
set(VESTRAK_DEBIAN_REVISION "${vestrak_revision}" CACHE STRING
    "Debian revision of the package (default from /etc/os-release: 1~deb<release>)")
set(VESTRAK_VERSION ${PROJECT_VERSION})
set(VESTRAK_PACKAGE_VERSION ${PROJECT_VERSION}-${VESTRAK_DEBIAN_REVISION})
set(VESTRAK_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VESTRAK_PACKAGING_BINARY_DIR ${CMAKE_BINARY_DIR}/packaging)

configure_file(${VESTRAK_PACKAGING_DIR}/vestrak.1 ${VESTRAK_PACKAGING_BINARY_DIR}/vestrak.1 @ONLY)
configure_file(${VESTRAK_PACKAGING_DIR}/changelog ${VESTRAK_PACKAGING_BINARY_DIR}/changelog @ONLY)

# Manual page and changelog compressed as Debian wants them (gzip -9n: no name or time inside,
# so the same sources give the same bytes).
install(CODE "
  foreach(name vestrak.1 changelog)
    execute_process(COMMAND gzip -9nc \"${VESTRAK_PACKAGING_BINARY_DIR}/\${name}\"
                    OUTPUT_FILE \"${VESTRAK_PACKAGING_BINARY_DIR}/\${name}.gz\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"gzip \${name} failed\")
    endif()
  endforeach()
")
install(FILES ${VESTRAK_PACKAGING_BINARY_DIR}/vestrak.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# A version with a Debian revision makes the package non-native: its changelog is changelog.Debian.
install(FILES ${VESTRAK_PACKAGING_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vestrak
        RENAME changelog.Debian.gz)
install(FILES ${VESTRAK_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vestrak)
# Browser policies that let a worklist page reach Vestrak, for an administrator to edit and copy
# into place (README "Browsers"); inert where they are.
install(FILES ${PROJECT_SOURCE_DIR}/examples/chromium-local-network-access.json
              ${PROJECT_SOURCE_DIR}/examples/firefox-policies.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vestrak/examples)

# The all-users autostart entry, byte for byte what the program writes for itself when it runs as
# root from <prefix>/bin (see the autostart entry writer): the executable quoted, and its folder.
# Like the menu entry, it is made at install time, when the prefix is known; it goes to /etc for
# the prefix /usr (the package) and to <prefix>/etc otherwise.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(sysconf /etc)
  else()
    set(sysconf \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(READ \"${VESTRAK_PACKAGING_DIR}/autostart.desktop.in\" entry)
  string(REPLACE \"@VESTRAK_INSTALLED_EXECUTABLE@\" \"\${CMAKE_INSTALL_PREFIX}/bin/vestrak\" entry \"\${entry}\")
  string(REPLACE \"@VESTRAK_INSTALLED_FOLDER@\" \"\${CMAKE_INSTALL_PREFIX}/bin/\" entry \"\${entry}\")
  file(WRITE \"${VESTRAK_PACKAGING_BINARY_DIR}/autostart/Vestrak.desktop\" \"\${entry}\")
  file(INSTALL DESTINATION \"\${sysconf}/xdg/autostart\" TYPE FILE
       FILES \"${VESTRAK_PACKAGING_BINARY_DIR}/autostart/Vestrak.desktop\")
")
# The dispatcher's units for machines that several users share (README "Several users on one
# machine"): installed, never enabled here. The service names the dispatcher by its installed
# path, known at install time.
install(CODE "
  file(READ \"${VESTRAK_PACKAGING_DIR}/vestrak-dispatch.service.in\" unit)
  string(REPLACE \"@VESTRAK_DISPATCH_EXECUTABLE@\" \"\${CMAKE_INSTALL_PREFIX}/lib/vestrak/vestrak-dispatch\" unit \"\${unit}\")
  file(WRITE \"${VESTRAK_PACKAGING_BINARY_DIR}/systemd/vestrak-dispatch.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${VESTRAK_PACKAGING_BINARY_DIR}/systemd/vestrak-dispatch.service\"
             \"${VESTRAK_PACKAGING_DIR}/vestrak-dispatch.socket\")
")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(WRITE ${VESTRAK_PACKAGING_BINARY_DIR}/conffiles "/etc/xdg/autostart/Vestrak.desktop\n")
else()
  file(WRITE ${VESTRAK_PACKAGING_BINARY_DIR}/conffiles "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart/Vestrak.desktop\n")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vestrak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VESTRAK_DEBIAN_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${VESTRAK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VESTRAK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries come from the binary; Qt loads its platform plugins at run time, so those packages
# are named here: the X11 and headless plugins ship with libqt6gui6, the Wayland one does not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VESTRAK_PACKAGING_BINARY_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "opens DICOM studies in Horos when a web page asks for them
Vestrak links a web application (a worklist, a report viewer) with the Horos
or OsiriX DICOM viewer on another machine. A page in the user's browser asks
for a study by its study instance UID on port 3000 of the user's own machine;
Vestrak answers the page at once and asks Horos over XML-RPC to open the
study, or to retrieve it from a DICOM node and open it once it has arrived.

It sits in the desktop's tray and starts at every graphical log-in, once per
user and session. Each user keeps the Horos host, port and DICOM node in
~/.config/Vestrak/Vestrak.ini; an administrator can place a
/etc/xdg/Vestrak/Vestrak.ini to give every new user those values.")

include(CPack)
