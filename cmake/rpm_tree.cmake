# CPack, after staging the install tree and before packing it: shapes the RPM as the Red Hat
# family's rpmbuild would. The binaries are stripped (their build ID kept, which rpm links under
# /usr/lib/.build-id), the manual pages compressed with gzip -9n, the monitoring plugins moved to
# lib64, where those systems' engines look for them, and the licence to /usr/share/licenses.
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
