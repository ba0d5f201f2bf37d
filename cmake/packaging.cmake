# What `cmake --install` puts where, and the packages CPack makes from that install tree: the
# Windows release ZIP of kestrava.exe and the Debian package of the host kestrava.
#
#   cmake --install build/host --prefix /usr/local          (DESTDIR works as usual)
#   cmake --build --preset host --target package            -> build/host/kestrava_1.5.0_amd64.deb
#   cmake --build --preset windows-mingw --target package   -> Kestrava-1.5.0.0-win64.zip
#
# Each package lands in its build directory with a SHA256SUMS beside it.

# A Windows program folder holds the exe and its documents side by side, so the same rules give
# the flat ZIP there and the FHS tree everywhere else.
if(WIN32)
    set(CMAKE_INSTALL_BINDIR . CACHE PATH "user executables")
    set(CMAKE_INSTALL_DOCDIR . CACHE PATH "documentation")
endif()
include(GNUInstallDirs)
# The documents' folder carries the command's name, as Debian and the FHS expect; a folder given
# on the command line wins.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
    set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrava)
endif()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS kestrava RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The monitoring plugin goes beside kestrava.exe on Windows, and where Debian's monitoring
# engines look for plugins elsewhere (not multiarch: the engines name this one folder).
if(WIN32)
    set(KESTRAVA_PLUGINDIR ${CMAKE_INSTALL_BINDIR})
else()
    set(KESTRAVA_PLUGINDIR lib/nagios/plugins)
endif()
install(TARGETS check_kestrava RUNTIME DESTINATION ${KESTRAVA_PLUGINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/doc/kestrava.1 ${PROJECT_SOURCE_DIR}/doc/check_kestrava.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # The README links the two documents under doc/, and the links hold where it is installed.
    install(FILES ${PROJECT_SOURCE_DIR}/doc/linux-provider.md ${PROJECT_SOURCE_DIR}/doc/performance.md
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
    file(GLOB KESTRAVA_EXAMPLES ${PROJECT_SOURCE_DIR}/doc/swanctl-*.conf)
    install(FILES ${KESTRAVA_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
    # The engines' own folders, so that a user writes only the services: Icinga 2's
    # `include <plugins-contrib>` reads every file of plugins-contrib.d, and Debian's nagios4
    # reads the command definitions of the monitoring plugins from /etc/nagios-plugins/config.
    set(KESTRAVA_ICINGA2_DIR ${CMAKE_INSTALL_DATAROOTDIR}/icinga2/include/plugins-contrib.d
        CACHE STRING "Where the Icinga 2 CheckCommand goes")
    set(KESTRAVA_NAGIOS_CONFIG_DIR /etc/nagios-plugins/config
        CACHE STRING "Where the Nagios command definition goes (a conffile)")
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/icinga2/kestrava.conf
            DESTINATION ${KESTRAVA_ICINGA2_DIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/nagios-plugins/kestrava.cfg
            DESTINATION ${KESTRAVA_NAGIOS_CONFIG_DIR})
endif()

set(CPACK_PACKAGE_VENDOR "the Kestrava developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "diagnostic that proves a TCP connection is IPsec-encrypted")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_checksums.cmake)

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(KESTRAVA_PACKAGE_TARGET win64)
    else()
        set(KESTRAVA_PACKAGE_TARGET win32)
    endif()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${KESTRAVA_PACKAGE_TARGET})
    # The files sit at the top of the archive; unpacking makes the folder. The exes go in as
    # built (and stripped), the very files the end-to-end tests ran.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(KESTRAVA_PACKAGE_SUMS_MEMBERS kestrava.exe check_kestrava.exe)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME kestrava)
    set(CPACK_DEBIAN_PACKAGE_NAME kestrava)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    # A native package: Debian's version is the release's three parts, with no revision.
    set(CPACK_DEBIAN_PACKAGE_VERSION
        ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
    set(KESTRAVA_DEB_MAINTAINER "Kestrava developers <maintainers@kestrava.example.org>"
        CACHE STRING "The Maintainer field of the Debian package")
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTRAVA_DEB_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # swanctl and the daemon's vici plugin ship together; without a daemon every probe fails.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "strongswan-swanctl, charon-systemd | strongswan-charon")
    # The summary goes on the Description line, this text below it.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "Kestrava answers two questions about one destination host: can a TCP
connection to it be opened on a socket that demands IPsec protection with
guaranteed encryption, and if so, which IKE and ESP security associations
carry that very connection, with which algorithms. It prints plain text
and ends with an exit code that scripts can rely on.

On Linux it puts per-socket XFRM policies on its socket and has the
strongSwan IKE daemon negotiate the SA over its VICI socket. It needs
CAP_NET_ADMIN (run it as root, or grant the capability to a copy; the
package grants none), a kernel with XFRM and ESP, and charon with the
vici plugin and a transport- or tunnel-mode child covering the
connection.

The monitoring plugin check_kestrava runs kestrava and maps its result to
the states of Nagios, Icinga and their kind, or to Prometheus metrics.")
    # The stripped binary, Debian's copyright file and compressed changelog and manual page
    # belong to the package only; a plain install keeps the files as they were built.
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_tree.cmake)
    set(CPACK_KESTRAVA_STRIP ${CMAKE_STRIP})
    set(CPACK_KESTRAVA_BINDIR ${CMAKE_INSTALL_BINDIR})
    set(CPACK_KESTRAVA_PLUGINDIR ${KESTRAVA_PLUGINDIR})
    set(KESTRAVA_DEBIAN_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
    set(KESTRAVA_PACKAGE_SUMS_MEMBERS "")
    # Under /etc the definition is the administrator's once installed: dpkg keeps their changes.
    if(IS_ABSOLUTE ${KESTRAVA_NAGIOS_CONFIG_DIR})
        file(WRITE ${CMAKE_BINARY_DIR}/debian-control/conffiles
             "${KESTRAVA_NAGIOS_CONFIG_DIR}/kestrava.cfg\n")
        set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-control/conffiles)
        set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    endif()
endif()

# The RPM for Red Hat Enterprise Linux, its rebuilds and Fedora, from the same install tree as the
# .deb and of the same version. cmake/rpm_tree.cmake lays the tree out as those systems do (the
# plugin in lib64, the licence in /usr/share/licenses); the package grants no capability either.
#   cpack -G RPM in build/host (the package target too, where rpmbuild is installed)
#                                          -> build/host/kestrava-1.5.0-1.x86_64.rpm
if(NOT WIN32)
    find_program(KESTRAVA_RPMBUILD rpmbuild)
    if(KESTRAVA_RPMBUILD)
        list(APPEND CPACK_GENERATOR RPM)
    endif()
    set(CPACK_RPM_PACKAGE_NAME kestrava)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_VERSION
        ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
    set(CPACK_RPM_PACKAGE_RELEASE 1)
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_GROUP Applications/System)
    set(KESTRAVA_PACKAGE_URL "https://kestrava.example.org/"
        CACHE STRING "The URL of the RPM, the project's home page")
    set(CPACK_RPM_PACKAGE_URL ${KESTRAVA_PACKAGE_URL})
    # The Debian package's texts, its summary begun with a capital as RPM summaries are.
    string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 summary_head)
    string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 summary_tail)
    string(TOUPPER "${summary_head}" summary_head)
    set(CPACK_RPM_PACKAGE_SUMMARY "${summary_head}${summary_tail}")
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
    set(KESTRAVA_RPM_PACKAGER "${KESTRAVA_DEB_MAINTAINER}"
        CACHE STRING "The Packager field of the RPM")
    # CPack has no variables for these two tags; the lines join the header rpmbuild reads. Either
    # daemon's package brings its IKE daemon and the tool that loads its connections.
    set(CPACK_RPM_SPEC_MORE_DEFINE
        "Packager: ${KESTRAVA_RPM_PACKAGER}\nRecommends: (strongswan or libreswan)")
    set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/changelog)
    # Installed where the package says, like every package of the system.
    set(CPACK_PACKAGE_RELOCATABLE OFF)
    # The system's own packages own these folders, and the monitoring engines' packages the
    # folders of their configuration, with modes of their own.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/licenses /usr/share/man
        /etc/nagios /etc/nagios/conf.d /usr/share/icinga2 /usr/share/icinga2/include
        /usr/share/icinga2/include/plugins-contrib.d)
    foreach(section RANGE 1 8)
        list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man/man${section})
    endforeach()
    set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/kestrava/LICENSE")
    # rpm_tree.cmake strips and compresses as the Red Hat family's rpmbuild does; Debian's own
    # post-install scripts of rpmbuild expect bash as /bin/sh and would only half run here.
    set(CPACK_RPM_SPEC_INSTALL_POST /bin/true)
    list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/rpm_tree.cmake)
    set(CPACK_KESTRAVA_RPM_PLUGINDIR lib64/nagios/plugins)
endif()

# Read by the CPack scripts, which see only CPACK_ variables and those set into the config.
set(CPACK_KESTRAVA_DEBIAN_SOURCE_DIR ${KESTRAVA_DEBIAN_SOURCE_DIR})
set(CPACK_KESTRAVA_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_KESTRAVA_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_KESTRAVA_SUMS_MEMBERS ${KESTRAVA_PACKAGE_SUMS_MEMBERS})

include(CPack)
