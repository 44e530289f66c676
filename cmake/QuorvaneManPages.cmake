# Manual pages of mcukeeper(1) and quorvane(1), made at build time from the
# programs' own --help and --version output (cmake/man_page.sh runs them,
# cmake/help2roff.awk turns the text into roff), followed by the sections no
# help text holds (the service, files, see also) from
# packaging/man/<program>.roff. An option added to a program's help text is
# in its manual page at the next build, with nothing else to edit.
#
# Outputs: <build>/man/<program>.1 and <program>.1.gz (target quorvane_man,
# part of the default build), listed in QUORVANE_MAN_PAGES. Installed by
# QuorvaneDebian.cmake (gzipped) or QuorvanePackaging.cmake (plain). Cross
# builds make none: their programs cannot run on the build machine.
set(QUORVANE_MAN_PAGES "")
if(CMAKE_CROSSCOMPILING OR WIN32)
    return()
endif()

set(quorvane_man_dir ${PROJECT_BINARY_DIR}/man)
set(quorvane_man_summary_mcukeeper "MCU keeper service for Quorvane clients")
set(quorvane_man_summary_quorvane "run one Quorvane library operation against an MCU keeper")
set(quorvane_man_outputs "")
foreach(quorvane_program IN ITEMS mcukeeper quorvane)
    if(NOT TARGET ${quorvane_program})
        continue()
    endif()
    set(quorvane_page ${quorvane_man_dir}/${quorvane_program}.1)
    set(quorvane_extra ${PROJECT_SOURCE_DIR}/packaging/man/${quorvane_program}.roff)
    add_custom_command(
        OUTPUT ${quorvane_page} ${quorvane_page}.gz
        COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/man_page.sh $<TARGET_FILE:${quorvane_program}>
                ${quorvane_program} "${quorvane_man_summary_${quorvane_program}}"
                ${quorvane_extra} ${quorvane_page}
        DEPENDS ${quorvane_program} ${quorvane_extra}
                ${PROJECT_SOURCE_DIR}/cmake/man_page.sh ${PROJECT_SOURCE_DIR}/cmake/help2roff.awk
        COMMENT "Manual page ${quorvane_program}.1 from ${quorvane_program} --help"
        VERBATIM)
    list(APPEND quorvane_man_outputs ${quorvane_page} ${quorvane_page}.gz)
    list(APPEND QUORVANE_MAN_PAGES ${quorvane_page})
endforeach()
if(quorvane_man_outputs)
    add_custom_target(quorvane_man ALL DEPENDS ${quorvane_man_outputs})
endif()
