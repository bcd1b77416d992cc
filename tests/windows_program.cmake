# The program itself, shd-harness.exe, under Wine, end to end against servers
# on loopback, judged against the Linux build of the same sources in build/
# (its stand-in server and its program; test.sh's windows stage builds them
# first, configured as its tests stage does). One test per case of
# windows_program_test.py; Debian's own python3, which has junitparser.
set(SHD_LINUX_BUILD_DIR ${CMAKE_SOURCE_DIR}/build CACHE PATH "The Linux build tree the program is compared with")
foreach(program_case transcript server-error report replay closed-pipe unfinished defaults max-time verbose html)
  add_test(NAME program.${program_case}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/windows_program_test.py ${program_case}
                   --wine-run ${CMAKE_SOURCE_DIR}/tools/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wineprefix
                   --exe $<TARGET_FILE:shd-harness> --linux-harness ${SHD_LINUX_BUILD_DIR}/bin/shd-harness
                   --standin ${SHD_LINUX_BUILD_DIR}/bin/shd-proxy-standin)
  set_tests_properties(program.${program_case} PROPERTIES TIMEOUT 600 LABELS program)
endforeach()
# The raw answers that once split the two programs' verdicts or ended only on
# Linux, one test each.
foreach(answer nbsp-room block-over-256k block-over-256k-cut cut-redirect chunked-then-cut
               reuse-after-close-delimited tabs-and-folds trickle endless-302)
  add_test(NAME program.answers.${answer}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/windows_program_test.py answers --answer ${answer}
                   --wine-run ${CMAKE_SOURCE_DIR}/tools/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wineprefix
                   --exe $<TARGET_FILE:shd-harness> --linux-harness ${SHD_LINUX_BUILD_DIR}/bin/shd-harness)
  set_tests_properties(program.answers.${answer} PROPERTIES TIMEOUT 300 LABELS program)
endforeach()
# Ctrl-Break in mid-run: ctrl_break_helper.exe starts the program in a process
# group of its own and sends the event there. The case skips itself under a
# Wine that delivers no console control event (its reason in the output).
add_executable(ctrl_break_helper ctrl_break_helper.cpp)
target_link_libraries(ctrl_break_helper PRIVATE port)
target_link_options(ctrl_break_helper PRIVATE -municode)
add_test(NAME program.ctrl-break
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/windows_program_test.py ctrl-break
                 --wine-run ${CMAKE_SOURCE_DIR}/tools/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wineprefix
                 --exe $<TARGET_FILE:shd-harness> --helper $<TARGET_FILE:ctrl_break_helper>)
set_tests_properties(program.ctrl-break PROPERTIES TIMEOUT 600 LABELS program SKIP_RETURN_CODE 77)
