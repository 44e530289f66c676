# The Debian packages, made by cpack's DEB generator from the install
# components: Runtime -> libquorvane<major>, Development -> libquorvane-dev,
# Tools (+ the systemd unit) -> mcukeeper. Included by QuorvanePackaging.cmake
# when the build installs into /usr.

set(QUORVANE_DEB_RUNTIME libquorvane${PROJECT_VERSION_MAJOR})
set(QUORVANE_DEB_RELEASE 1)
set(QUORVANE_DEB_VERSION ${PROJECT_VERSION}-${QUORVANE_DEB_RELEASE})
set(QUORVANE_DEB_SOURCE quorvane)
set(quorvane_deb_out ${PROJECT_BINARY_DIR}/packaging/debian)

# The unit runs the installed keeper; Type=notify, as the keeper tells the
# service manager when it is ready (Type=exec for a build that could not).
set(QUORVANE_KEEPER_PATH ${CMAKE_INSTALL_FULL_BINDIR}/mcukeeper)
get_property(MCUKEEPER_SERVICE_TYPE GLOBAL PROPERTY MCUKEEPER_SERVICE_TYPE)
if(NOT MCUKEEPER_SERVICE_TYPE)
    set(MCUKEEPER_SERVICE_TYPE exec)
endif()
# Its settings are in /etc/mcukeeper/mcukeeper.conf, a conffile.
set(QUORVANE_KEEPER_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/mcukeeper/mcukeeper.conf)
set(MCUKEEPER_SERVICE_ARGS "--config ${QUORVANE_KEEPER_CONFIG}")
configure_file(${QUORVANE_PACKAGING_DIR}/debian/mcukeeper.service.in
    ${quorvane_deb_out}/mcukeeper.service @ONLY)
file(WRITE ${quorvane_deb_out}/conffiles "${QUORVANE_KEEPER_CONFIG}\n")
if(TARGET mcukeeper)
    install(FILES ${quorvane_deb_out}/mcukeeper.service
        ${QUORVANE_PACKAGING_DIR}/debian/mcukeeper.socket
        ${QUORVANE_PACKAGING_DIR}/debian/mcukeeper-http.socket
        DESTINATION lib/systemd/system COMPONENT Tools)
    install(FILES ${QUORVANE_PACKAGING_DIR}/debian/mcukeeper.conf
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/mcukeeper COMPONENT Tools)
endif()

# Library metadata for dpkg-shlibdeps of packages built against it: the four
# functions with the version a dependent needs at least.
configure_file(${QUORVANE_PACKAGING_DIR}/debian/libquorvane.shlibs.in
    ${quorvane_deb_out}/shlibs @ONLY)
configure_file(${QUORVANE_PACKAGING_DIR}/debian/libquorvane.symbols.in
    ${quorvane_deb_out}/symbols @ONLY)
configure_file(${QUORVANE_PACKAGING_DIR}/debian/libquorvane.triggers
    ${quorvane_deb_out}/triggers COPYONLY)

# Every package carries the copyright file and the Debian changelog
# (gzip -9n: no name or time stamp in the header, so the same input gives
# the same bytes).
string(TIMESTAMP QUORVANE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${QUORVANE_PACKAGING_DIR}/debian/changelog.in
    ${quorvane_deb_out}/changelog.Debian @ONLY)
find_program(QUORVANE_GZIP gzip REQUIRED)
execute_process(
    COMMAND ${QUORVANE_GZIP} -9nf ${quorvane_deb_out}/changelog.Debian
    RESULT_VARIABLE quorvane_gzip_result)
if(NOT quorvane_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of changelog.Debian failed")
endif()
foreach(quorvane_component_package IN ITEMS
        "Runtime:${QUORVANE_DEB_RUNTIME}" "Development:libquorvane-dev" "Tools:mcukeeper")
    string(REPLACE ":" ";" quorvane_pair "${quorvane_component_package}")
    list(GET quorvane_pair 0 quorvane_component)
    list(GET quorvane_pair 1 quorvane_package)
    install(FILES ${QUORVANE_PACKAGING_DIR}/debian/copyright
            ${quorvane_deb_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${quorvane_package}
        COMPONENT ${quorvane_component})
endforeach()

# Manual pages of the two programs, made from their help text at build
# time (QuorvaneManPages.cmake), gzipped as Debian wants them.
if(TARGET mcukeeper)
    if(NOT QUORVANE_MAN_PAGES)
        message(FATAL_ERROR "The mcukeeper package needs the manual pages (QuorvaneManPages.cmake)")
    endif()
    foreach(quorvane_page IN LISTS QUORVANE_MAN_PAGES)
        install(FILES ${quorvane_page}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
    endforeach()
endif()

set(CPACK_GENERATOR DEB)
# Each package's description starts with its own synopsis line; cpack would
# put the project's summary in front of it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET mcukeeper)
    list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVANE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE ${QUORVANE_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts 0755, control files 0644, as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUORVANE_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "client library for the MCU keeper service
Quorvane registers MCU endpoints with an MCU keeper, removes registrations
and asks the keeper for an endpoint id. Each call is one short TCP exchange
on the calling thread.
.
This package contains the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${quorvane_deb_out}/shlibs ${quorvane_deb_out}/symbols ${quorvane_deb_out}/triggers)
# The ldconfig trigger does what cpack's ldconfig postinst and postrm would:
# those are taken out of the finished package (QuorvaneDebRepack.cmake), so
# that apt-get remove leaves no "rc" record of the library behind.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/QuorvaneDebRepack.cmake)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE_DEPENDENT ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${QUORVANE_DEB_RUNTIME} (= ${QUORVANE_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "client library for the MCU keeper service - development files
Quorvane registers MCU endpoints with an MCU keeper, removes registrations
and asks the keeper for an endpoint id.
.
This package contains the header, the pkg-config file and the CMake package
(find_package(Quorvane)).")

# The quorvane command loads the library at run time by name, which
# dpkg-shlibdeps cannot see: that dependency is written here. adduser makes
# the keeper's system user in postinst.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME mcukeeper)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QUORVANE_DEB_RUNTIME} (= ${QUORVANE_DEB_VERSION}), adduser")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "MCU keeper service and the quorvane command
mcukeeper serves endpoint registrations and look-ups to Quorvane clients over
TCP and keeps them in an SQLite database. The package runs it as a systemd
service under its own system user, listening on 127.0.0.1:7340, with its
store in /var/lib/mcukeeper.
.
The quorvane command runs one library operation (register, unregister, look
up) against a keeper, loading the library as an application does.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${quorvane_deb_out}/postinst ${quorvane_deb_out}/prerm ${quorvane_deb_out}/postrm
    ${quorvane_deb_out}/conffiles)
foreach(quorvane_script IN ITEMS postinst prerm postrm)
    configure_file(${QUORVANE_PACKAGING_DIR}/debian/mcukeeper.${quorvane_script}
        ${quorvane_deb_out}/${quorvane_script} COPYONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE)
endforeach()
