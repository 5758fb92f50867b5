# Debian packages: `cpack -G DEB` in a build folder makes korvex-tessary (the console, its menu
# entry, icon and metainfo) and korvex-service (the service, its systemd unit, settings file and
# manual page). The programs' own install() rules are in app/ and service/.
include(GNUInstallDirs)

set(KORVEX_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(KORVEX_PACKAGING_BUILD_DIR "${PROJECT_BINARY_DIR}/packaging")
set(KORVEX_APP_ID "example.korvex.Tessary")

# The unit names the program where the package installs it.
set(KORVEX_SERVICE_PROGRAM "/usr/${CMAKE_INSTALL_BINDIR}/korvex-service")
configure_file("${KORVEX_PACKAGING_DIR}/korvex-service.service.in"
    "${KORVEX_PACKAGING_BUILD_DIR}/korvex-service.service" @ONLY)

# Debian wants manual pages and changelogs compressed reproducibly (no name, no time stamp).
function(korvex_gzip source target)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip ${source} failed")
    endif()
endfunction()
korvex_gzip("${KORVEX_PACKAGING_DIR}/korvex-service.8" "${KORVEX_PACKAGING_BUILD_DIR}/korvex-service.8.gz")
korvex_gzip("${KORVEX_PACKAGING_DIR}/korvex-tessary.1" "${KORVEX_PACKAGING_BUILD_DIR}/korvex-tessary.1.gz")
korvex_gzip("${KORVEX_PACKAGING_DIR}/changelog" "${KORVEX_PACKAGING_BUILD_DIR}/changelog.gz")

# Maintainer scripts and conffiles under the names dpkg expects.
foreach(name postinst prerm postrm conffiles)
    configure_file("${KORVEX_PACKAGING_DIR}/service-${name}" "${KORVEX_PACKAGING_BUILD_DIR}/service/${name}" COPYONLY)
endforeach()

# The console.
install(FILES "${KORVEX_PACKAGING_DIR}/${KORVEX_APP_ID}.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT console)
install(FILES "${KORVEX_PACKAGING_DIR}/korvex-tessary.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT console)
install(FILES "${KORVEX_PACKAGING_DIR}/${KORVEX_APP_ID}.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT console)
install(FILES "${KORVEX_PACKAGING_BUILD_DIR}/korvex-tessary.1.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT console)

# The service.
install(FILES "${KORVEX_PACKAGING_BUILD_DIR}/korvex-service.service"
    DESTINATION /lib/systemd/system COMPONENT service)
install(FILES "${KORVEX_PACKAGING_DIR}/korvex-service.default"
    DESTINATION /etc/default RENAME korvex-service COMPONENT service)
install(FILES "${KORVEX_PACKAGING_BUILD_DIR}/korvex-service.8.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT service)

foreach(component console service)
    if(component STREQUAL "console")
        set(package korvex-tessary)
    else()
        set(package korvex-service)
    endif()
    install(FILES "${KORVEX_PACKAGING_DIR}/copyright" "${KORVEX_PACKAGING_BUILD_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME "korvex")
set(CPACK_PACKAGE_VENDOR "Korvex Tessary maintainers")
set(CPACK_PACKAGE_CONTACT "Korvex Tessary maintainers <maintainers@korvex.example>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL console service)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvex.example/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME korvex-tessary)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION x11)
# Loaded at run time, so not found by shlibdeps: the font and Qt's platform plugins.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "fonts-inter, qt6-qpa-plugins")
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION "operations console for solar and battery-storage fleets
Korvex Tessary signs in to the fleet's korvex-service and shows every site's
output, state of charge and health, the open alerts, a week of history and
analytics of the fleet.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME korvex-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
# Qt loads its SQLite driver at run time; its PostgreSQL driver only for --database postgresql://.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "libqt6sql6-sqlite")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "libqt6sql6-psql, postgresql-15")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "reference JSON service of the Korvex Tessary console
korvex-service keeps the fleet's sites, readings, alerts and operators in an
embedded SQLite database, or in PostgreSQL shared by several instances, and
serves the console's JSON API. It runs as a
hardened systemd service with online backups and monitoring figures.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${KORVEX_PACKAGING_BUILD_DIR}/service/postinst"
    "${KORVEX_PACKAGING_BUILD_DIR}/service/prerm"
    "${KORVEX_PACKAGING_BUILD_DIR}/service/postrm"
    "${KORVEX_PACKAGING_BUILD_DIR}/service/conffiles")

include(CPack)
