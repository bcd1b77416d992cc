# The tests of the Windows build, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
# GoogleTest is built from Debian's sources (libgtest-dev, libgmock-dev) with
# the cross compiler.
set(SHD_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${SHD_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# shd_test(name [FILTER expr] libraries...)
function(shd_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILTER" "")
  if(NOT arg_FILTER)
    set(arg_FILTER "*")
  endif()
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} port_testhooks gtest gmock gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${arg_FILTER}"
                       PROPERTIES TIMEOUT 120)
endfunction()

# A worker thread that ends with its timers registered hangs at its exit under
# Wine (the common library's per-thread table is destroyed in the DLL's thread
# detach); the program's threads never end with timers set.
shd_test(common_test FILTER "-ZRTimerTest.RegistrationsBelongToTheirThread" zrcommon_testhooks)
shd_test(sinks_test zrcommon_testhooks)
shd_test(msgqueue_test msgqueue msgqueue_testhooks)
shd_test(testcasemgr_test harness zrcommon)
shd_test(multitestcases_test harness)
# The file replacement's POSIX-only cases (modes, unnamed files, FIFOs,
# symbolic links, fork) are left out in the source itself.
shd_test(replace_file_test port)
# The child-process helper starts child_helper.exe, which stands in for the
# shell that the Linux cases use; it lands beside the test.
add_executable(child_helper child_helper.cpp)
target_link_options(child_helper PRIVATE -municode)
# Wine 8.0 delivers no console control event: GenerateConsoleCtrlEvent fails
# with error 12 without a console and with error 6 in one (a pseudo-terminal),
# and the child's group gets nothing (README, "Windows"); the ending events'
# own test calls the handler directly instead (run_signals_test).
shd_test(child_process_test FILTER "-ChildProcess.CtrlBreakReachesTheChildsGroup" port)
add_dependencies(child_process_test child_helper)
shd_test(run_signals_test port)
# The run monitor's Windows end: a console control event through the handler
# to the report, the summary line and the exit status.
shd_test(run_monitor_win_test app_lib)
# The drawing on Windows, with child_helper.exe standing in for gnuplot.exe.
shd_test(plot_win_test app_lib)
add_dependencies(plot_win_test child_helper)

# The scripted loopback server, on Winsock.
add_library(scriptserver STATIC ${CMAKE_SOURCE_DIR}/testing/ScriptedHttpServer.cpp)
target_include_directories(scriptserver PUBLIC ${CMAKE_SOURCE_DIR}/testing PRIVATE ${CMAKE_SOURCE_DIR}/standin)
target_link_libraries(scriptserver PUBLIC port_headers Threads::Threads roomlist_shape ws2_32)

# Left out on Windows, where WinINet decides (README, "Windows"): its own rules
# for cracking URLs; under Wine a receive time-out ends the send with 12030,
# not 12002, and a header line is cut at about 4 KiB; and the system's
# _beginthreadex cannot be made to fail.
shd_test(downloader_test
  FILTER "-DownloaderTest.UrlsThatCannotBeCrackedFailWithTheirCode:DownloaderTest.SilentServerTimesOutTheSend:DownloaderTest.ValuesOfAnyLengthAreCapturedWhole:DownloaderTest.WaitsForTasksThatASilentPeerHoldsEndWithTheirTimeOuts:DownloaderTest.TaskWhoseThreadCannotStartIsNotRecorded"
  downloader scriptserver)
shd_test(roomlist_test roomlist scriptserver zrcommon_testhooks)
# The Windows gethostbyname and its look-up pool (port_http_test is Linux's).
shd_test(lookup_win_test)
shd_test(http_exchange_test scriptserver)
# WinINet cracks "http:///" (no host) and fails only at InternetConnect; the
# C run-time names a folder and a name with control characters by other
# errors (EACCES, EINVAL) than the Linux texts these cases expect.
shd_test(shd_suite_test
  FILTER "-ShdSuiteTest.WithoutATestServerTheDownloadFailsAtCracking:Paths/ShdSuiteLogFailureTest.IsReportedOnStandardErrorAndTheSubTestStillPasses/Directory:Paths/ShdSuiteLogFailureTest.IsReportedOnStandardErrorAndTheSubTestStillPasses/ControlCharacters"
  suites scriptserver)
shd_test(mgr_suite_test suites scriptserver zrcommon_testhooks)

# The program itself under Wine, against servers on loopback.
include(${CMAKE_CURRENT_LIST_DIR}/windows_program.cmake OPTIONAL)
