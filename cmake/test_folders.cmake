# vt_windows_test_folder(TEST [OWN_FOLDER]): a Windows test never touches the program folder.
# Its program runs as a copy in a scratch folder of its own, made afresh by tools/wine-exec
# (VT_SCRATCH_DIR); with OWN_FOLDER the test copies its programs itself. Either way it sits
# inside the check that compares the folder's file list before and after the tests
# (tests/CMakeLists.txt).
function(vt_windows_test_folder test)
  cmake_parse_arguments(F "OWN_FOLDER" "" "" ${ARGN})
  if(NOT F_OWN_FOLDER)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                 VT_SCRATCH_DIR=${CMAKE_BINARY_DIR}/scratch/${test})
  endif()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED vt_program_folder)
endfunction()
