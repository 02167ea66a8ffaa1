# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# variant: std::thread and std::mutex need winpthreads).
#   -DCMAKE_TOOLCHAIN_FILE=packaging/windows/mingw-w64-toolchain.cmake
#   -DPAVRO_WINDOWS_PREFIX=<folder scripts/windows-toolchain built Qt, curl,
#    SQLite and GoogleTest into>
# Libraries, headers and CMake packages are looked up only in MinGW's own
# folder and that prefix, never among the host's Linux ones; programs (moc,
# rcc, uic of the host's Qt of the same version) come from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PAVRO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PAVRO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PAVRO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PAVRO_MINGW_TRIPLET}-windres)

# Try-compiles see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PAVRO_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${PAVRO_MINGW_TRIPLET})
if(PAVRO_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PAVRO_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${PAVRO_WINDOWS_PREFIX})
  # pkg-config answers about the prefix's libraries only.
  set(ENV{PKG_CONFIG_LIBDIR} ${PAVRO_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's Qt of the same version provides the code generators; Debian
# keeps its CMake packages under the multiarch folder.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr)
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
  file(GLOB _pavro_host_qt_cmake /usr/lib/*-linux-gnu/cmake/Qt6HostInfo)
  if(_pavro_host_qt_cmake)
    list(GET _pavro_host_qt_cmake 0 _pavro_host_qt_cmake)
    get_filename_component(QT_HOST_PATH_CMAKE_DIR ${_pavro_host_qt_cmake} DIRECTORY)
  endif()
endif()

# ctest runs the Windows test programs under Wine.
if(PAVRO_WINDOWS_PREFIX AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/windows/wine-run ${PAVRO_WINDOWS_PREFIX} ${CMAKE_BINARY_DIR}/wine)
endif()
