# The release archive of the Windows executable: kestrava.exe with its README and LICENSE, as a
# ZIP named after the version and the target, e.g. Kestrava-1.5.0.0-win64.zip.
#
#   cmake --build --preset windows-mingw --target package
#   cpack --config build/windows-mingw/CPackConfig.cmake
#
# Either way the archive lands in the build directory.

install(TARGETS kestrava RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KESTRAVA_PACKAGE_TARGET win64)
else()
    set(KESTRAVA_PACKAGE_TARGET win32)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the Kestrava developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IPsec connection diagnostic")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${KESTRAVA_PACKAGE_TARGET})
# The three files sit at the top of the archive; unpacking makes the folder. The exe goes in as
# built, the very file the end-to-end tests ran.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

include(CPack)
