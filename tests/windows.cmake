# The tests of the Windows build, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
# GoogleTest is built from Debian's sources (libgtest-dev, libgmock-dev) with
# the cross compiler.
set(SHD_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${SHD_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

function(shd_test name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} port_testhooks gtest gmock gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 ENVIRONMENT "SHD_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

shd_test(common_test zrcommon)
shd_test(sinks_test zrcommon)
shd_test(msgqueue_test msgqueue msgqueue_testhooks)
shd_test(testcasemgr_test harness zrcommon)
shd_test(multitestcases_test harness)
