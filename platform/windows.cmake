# The port layer on Windows: src/shared/ (what both systems compile) and
# src/win/ (the few things the system lacks, and the layer's own calls over the
# system's). The public headers in include/port/ are the same as on Linux;
# each picks its Windows part from include/port/win/, which brings the
# system's own <windows.h>, <wininet.h> and the rest. The code lives in the
# common library's DLL (source/common), so that a process holds one copy of
# the layer's state; "port" brings both.
add_library(port_objs OBJECT
  src/shared/crt.cpp
  src/shared/answer_lines.cpp
  src/shared/exchange.cpp
  src/shared/framing.cpp
  src/shared/header_lines.cpp
  src/shared/headerblock.cpp
  src/shared/http_settings.cpp
  src/shared/lookup.cpp
  src/shared/msgbox.cpp
  src/shared/redirect_rules.cpp
  src/shared/spin.cpp
  src/shared/utf8.cpp
  src/win/answer_fields_win.cpp
  src/win/answer_watch_win.cpp
  src/win/child_process_win.cpp
  src/win/crt_win.cpp
  src/win/exchange_win.cpp
  src/win/hop_deadline_win.cpp
  src/win/http_win.cpp
  src/win/import_entry_win.cpp
  src/win/lookup_win.cpp
  src/win/msgbox_win.cpp
  src/win/replace_file_win.cpp
  src/win/run_child_win.cpp
  src/win/run_signals_win.cpp
  src/win/scratch_file_win.cpp
  src/win/system_info_win.cpp
  src/win/thread_win.cpp)
target_include_directories(port_objs PRIVATE include testhooks)
target_compile_definitions(port_objs PRIVATE ZRCOMMON_BUILD)

add_library(port_headers INTERFACE)
target_include_directories(port_headers INTERFACE include)
target_link_libraries(port_headers INTERFACE Threads::Threads wininet ws2_32 psapi user32 oleaut32 uuid)

add_library(port INTERFACE)
target_link_libraries(port INTERFACE port_headers zrcommon)

add_library(port_http INTERFACE)
target_link_libraries(port_http INTERFACE port)

add_library(port_main OBJECT src/win/wmain_win.cpp)
target_link_libraries(port_main PUBLIC port shell32)

add_library(port_testhooks INTERFACE)
target_include_directories(port_testhooks INTERFACE testhooks)
target_link_libraries(port_testhooks INTERFACE port_http)
