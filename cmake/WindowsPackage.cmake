# The ZIP for Windows users (cmake --build --preset windows-x64 --target
# package): one folder, shd-harness-<version>-win64 (or -win32), holding the
# program, the common library's DLL beside it, where the system's loader looks
# first, the user's guide and the copyright file (the developers' README
# names scripts and folders that the ZIP does not hold). Unpacked anywhere it runs as it
# is: the C++ run-time is linked into both, and nothing else is needed but
# the system's own DLLs.
# The ZIP takes this component alone: the libraries' own install rules would
# add their import libraries and a bin/ folder that a user of the program has
# no use for.
install(TARGETS zrcommon RUNTIME DESTINATION . COMPONENT windows_zip)
install(FILES ${CMAKE_SOURCE_DIR}/docs/user-guide.md ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION .
        COMPONENT windows_zip)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};windows_zip;/")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME shd-harness)
set(CPACK_PACKAGE_VENDOR "SHD harness maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME shd-harness-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Stripped of the debugging sections that RelWithDebInfo keeps in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)
