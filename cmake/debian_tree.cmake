# CPack, after staging the install tree and before packing it: shapes the Debian package as
# Debian's own tools would. The binaries are stripped as dh_strip strips them, the copyright file
# and the changelog join the documents, and the changelog and the manual pages are compressed
# with gzip -9n (no name, no time stamp).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/${CPACK_KESTRAVA_DOCDIR})
foreach(binary ${CPACK_KESTRAVA_BINDIR}/kestrava ${CPACK_KESTRAVA_PLUGINDIR}/check_kestrava)
    execute_process(COMMAND ${CPACK_KESTRAVA_STRIP} --remove-section=.comment
                            --remove-section=.note ${root}/${binary}
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "cannot strip ${root}/${binary}")
    endif()
endforeach()
file(COPY ${CPACK_KESTRAVA_DEBIAN_SOURCE_DIR}/copyright ${CPACK_KESTRAVA_DEBIAN_SOURCE_DIR}/changelog
     DESTINATION ${doc} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The copyright file carries the licence text.
file(REMOVE ${doc}/LICENSE)
foreach(file ${doc}/changelog ${root}/${CPACK_KESTRAVA_MANDIR}/man1/kestrava.1
             ${root}/${CPACK_KESTRAVA_MANDIR}/man1/check_kestrava.1)
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "gzip -9n ${file} failed")
    endif()
endforeach()
