# CPack, after making the packages: writes SHA256SUMS beside them, one line per package and per
# file of CPACK_KESTRAVA_SUMS_MEMBERS (top-level files of the install tree, such as the exe a ZIP
# carries), so `sha256sum -c SHA256SUMS` checks the download and, once unpacked beside it, the
# files an administrator copies to a server.
set(sums "")
# One build folder makes more than one package (the .deb and the RPM, one cpack run each): the
# lines of the others stay while their files are still the ones they name.
set(names "")
foreach(package ${CPACK_PACKAGE_FILES})
    get_filename_component(name ${package} NAME)
    list(APPEND names ${name})
endforeach()
if(EXISTS ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
    file(STRINGS ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS lines)
    foreach(line ${lines})
        if(line MATCHES "^([0-9a-f]+)  (.+)$" AND NOT CMAKE_MATCH_2 IN_LIST names
           AND NOT CMAKE_MATCH_2 IN_LIST CPACK_KESTRAVA_SUMS_MEMBERS
           AND EXISTS ${CPACK_PACKAGE_DIRECTORY}/${CMAKE_MATCH_2})
            set(hash ${CMAKE_MATCH_1})
            set(name ${CMAKE_MATCH_2})
            file(SHA256 ${CPACK_PACKAGE_DIRECTORY}/${name} current)
            if(current STREQUAL hash)
                string(APPEND sums "${line}\n")
            endif()
        endif()
    endforeach()
endif()
foreach(package ${CPACK_PACKAGE_FILES})
    file(SHA256 ${package} hash)
    get_filename_component(name ${package} NAME)
    string(APPEND sums "${hash}  ${name}\n")
endforeach()
foreach(member ${CPACK_KESTRAVA_SUMS_MEMBERS})
    file(SHA256 ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${member} hash)
    string(APPEND sums "${hash}  ${member}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
