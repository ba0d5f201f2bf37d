# CPack, after staging the install tree and before packing it: shapes the RPM as the Red Hat
# family's rpmbuild would. The binaries are stripped (their build ID kept, which rpm links under
# /usr/lib/.build-id), the manual pages compressed with gzip -9n, the monitoring plugins moved to
# lib64, where those systems' engines look for them, the Nagios definitions to where their nagios
# reads them, and the licence to /usr/share/licenses.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
    return()
endif()

set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
file(GLOB plugins ${root}/${CPACK_KESTRAVA_PLUGINDIR}/*)
file(MAKE_DIRECTORY ${root}/${CPACK_KESTRAVA_RPM_PLUGINDIR})
foreach(plugin ${plugins})
    get_filename_component(name ${plugin} NAME)
    file(RENAME ${plugin} ${root}/${CPACK_KESTRAVA_RPM_PLUGINDIR}/${name})
endforeach()
# The folders the plugins leave, as far up as they are empty.
set(dir ${root}/${CPACK_KESTRAVA_PLUGINDIR})
while(NOT dir STREQUAL root)
    file(GLOB left ${dir}/*)
    if(left)
        break()
    endif()
    file(REMOVE_RECURSE ${dir})
    get_filename_component(dir ${dir} DIRECTORY)
endwhile()

# Debian's monitoring plugins keep their Nagios command definitions in /etc/nagios-plugins/config;
# the Red Hat family's nagios reads every file of /etc/nagios/conf.d.
set(etc ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc)
file(GLOB definitions ${etc}/nagios-plugins/config/*)
if(definitions)
    file(MAKE_DIRECTORY ${etc}/nagios/conf.d)
    foreach(definition ${definitions})
        get_filename_component(name ${definition} NAME)
        file(RENAME ${definition} ${etc}/nagios/conf.d/${name})
    endforeach()
    file(REMOVE_RECURSE ${etc}/nagios-plugins)
    # CPack lists the files installed to absolute paths on its own, where they were installed.
    list(TRANSFORM CPACK_ABSOLUTE_DESTINATION_FILES
         REPLACE "^/etc/nagios-plugins/config/" "/etc/nagios/conf.d/")
endif()
# What lies under /etc is the administrator's once installed: an upgrade keeps their changes, as
# dpkg does for its conffiles. The list is known only now that the tree is staged, and CPack's RPM
# generator reads it after this script.
file(GLOB_RECURSE configs LIST_DIRECTORIES false RELATIVE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
     ${etc}/*)
foreach(config ${configs})
    list(APPEND CPACK_RPM_USER_FILELIST "%config(noreplace) /${config}")
endforeach()

file(MAKE_DIRECTORY ${root}/share/licenses/kestrava)
file(RENAME ${root}/${CPACK_KESTRAVA_DOCDIR}/LICENSE ${root}/share/licenses/kestrava/LICENSE)

file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
foreach(file ${files})
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        execute_process(COMMAND ${CPACK_KESTRAVA_STRIP} --remove-section=.comment ${file}
                        RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "cannot strip ${file}")
        endif()
    endif()
endforeach()

file(GLOB pages ${root}/${CPACK_KESTRAVA_MANDIR}/man*/*)
foreach(page ${pages})
    execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "gzip -9n ${page} failed")
    endif()
endforeach()
