# What every mingw-w64 cross build shares, for a toolchain file that has set
# CSLIB_MINGW_TRIPLE: the POSIX threads compilers (the win32-threads ones have no
# std::thread or std::mutex), and run times linked statically, so a program or the DLL
# needs nothing beside it but Windows.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${CSLIB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CSLIB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CSLIB_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CSLIB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
