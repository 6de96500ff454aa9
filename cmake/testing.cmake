# GoogleTest from the system's source package, built for whichever target this tree is.
set(VT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${VT_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

include(GoogleTest)

# vt_add_test(NAME LABEL <subsystem> SOURCES ... [LIBS ...] [WIN_ONLY] [HOST_ONLY] [TIMEOUT s]
#             [WRAPPER script])   (on Windows the script runs wine-exec and its arguments)
# On the host every case is its own CTest entry; on Windows the whole program is one entry run
# under Wine, because starting a Wine process per case is far too slow.
function(vt_add_test name)
  cmake_parse_arguments(T "WIN_ONLY;HOST_ONLY" "LABEL;TIMEOUT;WRAPPER" "SOURCES;LIBS" ${ARGN})
  if(T_WIN_ONLY AND NOT VT_WINDOWS)
    return()
  endif()
  if(T_HOST_ONLY AND VT_WINDOWS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/common/skip_report.cpp)
  target_link_libraries(${name} PRIVATE vt_flags ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(VT_WINDOWS)
    # Wine shows the host's root directory as drive Z:.
    target_compile_definitions(${name} PRIVATE VT_TEST_DATA_DIR="Z:${CMAKE_SOURCE_DIR}/tests/data")
  else()
    target_compile_definitions(${name} PRIVATE VT_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  endif()
  if(VT_WINDOWS)
    add_test(NAME ${name} COMMAND ${T_WRAPPER} ${CMAKE_SOURCE_DIR}/tools/wine-exec $<TARGET_FILE:${name}>
             --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL};win" TIMEOUT ${T_TIMEOUT})
    vt_windows_test_folder(${name})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vt_add_missing_test(NAME LABEL <subsystem> REASON <text>)
# Stands for a host test that cannot be built here because a tool is missing: CTest reports it
# skipped with the reason, and under CI=true (where tools/setup installed everything) failed.
function(vt_add_missing_test name)
  cmake_parse_arguments(T "" "LABEL;REASON" "" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/common/missing.py ${name} ${T_REASON})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL};host" SKIP_RETURN_CODE 77)
endfunction()
