# What the two mingw-w64 cross builds share; the toolchain file that includes
# this sets SHD_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first. The -posix
# compilers: the win32 thread model has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${SHD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SHD_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${SHD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
