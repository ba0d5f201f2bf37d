# CPack, after making the packages: writes SHA256SUMS beside them, one line per package and per
# file of CPACK_KESTRAVA_SUMS_MEMBERS (top-level files of the install tree, such as the exe a ZIP
# carries), so `sha256sum -c SHA256SUMS` checks the download and, once unpacked beside it, the
# files an administrator copies to a server.
set(sums "")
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
