# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS).
# cpack gives a package with a shared library in /usr/lib a postinst and a
# postrm that call ldconfig. The library package has an ldconfig trigger
# instead, and a postrm would keep it in state "rc" (config-files) after
# apt-get remove: its maintainer scripts are taken out again here.
foreach(quorvane_deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(quorvane_deb_name "${quorvane_deb}" NAME)
    if(NOT quorvane_deb_name MATCHES "^${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}_.*\\.deb$")
        continue()
    endif()
    set(quorvane_tree "${CPACK_TOPLEVEL_DIRECTORY}/repack-${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}")
    file(REMOVE_RECURSE "${quorvane_tree}")
    execute_process(COMMAND dpkg-deb -R "${quorvane_deb}" "${quorvane_tree}"
        RESULT_VARIABLE quorvane_result)
    if(NOT quorvane_result EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -R ${quorvane_deb} failed")
    endif()
    file(REMOVE "${quorvane_tree}/DEBIAN/postinst" "${quorvane_tree}/DEBIAN/postrm")
    execute_process(
        COMMAND dpkg-deb --root-owner-group -Zxz -b "${quorvane_tree}" "${quorvane_deb}"
        OUTPUT_QUIET RESULT_VARIABLE quorvane_result)
    if(NOT quorvane_result EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -b ${quorvane_deb} failed")
    endif()
    file(REMOVE_RECURSE "${quorvane_tree}")
endforeach()
