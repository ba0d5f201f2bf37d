# Builds the release archive from the installed build and checks that it holds exactly
# kestrava.exe, check_kestrava.exe, README.md and LICENSE, each the very file that was built or
# written, and that the SHA256SUMS beside it names the archive and both exes with their hashes.
#   cmake -DCPACK=... -DCONFIG=<CPackConfig.cmake> -DWORK=<dir> -DARCHIVE=<file name>
#         -DEXE=<kestrava.exe> -DPLUGIN=<check_kestrava.exe> -DSOURCE_DIR=<repository>
#         -P package_check.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked)
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack failed (${result}):\n${output}")
endif()
if(NOT EXISTS ${WORK}/${ARCHIVE})
    file(GLOB made ${WORK}/*.zip)
    message(FATAL_ERROR "no ${ARCHIVE}; cpack made: ${made}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${WORK}/${ARCHIVE}
    RESULT_VARIABLE result OUTPUT_VARIABLE listing OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot list ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
list(SORT entries)
set(expected LICENSE README.md check_kestrava.exe kestrava.exe)
if(NOT entries STREQUAL expected)
    message(FATAL_ERROR "${ARCHIVE} holds [${entries}], expected [${expected}]")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK}/${ARCHIVE}
    WORKING_DIRECTORY ${WORK}/unpacked RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${ARCHIVE}")
endif()
foreach(pair "kestrava.exe=${EXE}" "check_kestrava.exe=${PLUGIN}"
             "README.md=${SOURCE_DIR}/README.md" "LICENSE=${SOURCE_DIR}/LICENSE")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 entry)
    list(GET pair 1 original)
    file(SHA256 ${WORK}/unpacked/${entry} packed)
    file(SHA256 ${original} built)
    if(NOT packed STREQUAL built)
        message(FATAL_ERROR "${entry} in ${ARCHIVE} is not ${original}")
    endif()
endforeach()

file(SHA256 ${WORK}/${ARCHIVE} archiveHash)
file(SHA256 ${EXE} exeHash)
file(SHA256 ${PLUGIN} pluginHash)
set(expected
    "${archiveHash}  ${ARCHIVE}\n${exeHash}  kestrava.exe\n${pluginHash}  check_kestrava.exe\n")
file(READ ${WORK}/SHA256SUMS sums)
if(NOT sums STREQUAL expected)
    message(FATAL_ERROR "SHA256SUMS holds\n${sums}expected\n${expected}")
endif()
message(STATUS "${ARCHIVE}: ${entries}")
