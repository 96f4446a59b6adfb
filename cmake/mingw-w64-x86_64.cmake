# Cross toolchain for the Windows x86_64 build: mingw-w64 GCC with posix
# threads (std::thread, std::jthread and friends need them), static linking,
# third-party code from the prefix made by scripts/windows-deps, and tests run
# under wine.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DVELTRANO_WINDOWS_DEPS=$(scripts/windows-deps | tail -1)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_veltrano_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_veltrano_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_veltrano_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_veltrano_triple}-windres)

# The cache variables reach try_compile projects only through this list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTRANO_WINDOWS_DEPS VELTRANO_WINEPREFIX)

set(VELTRANO_WINDOWS_DEPS "${VELTRANO_WINDOWS_DEPS}" CACHE PATH
  "Prefix printed by scripts/windows-deps (headers and static libraries for Windows)")
if(NOT VELTRANO_WINDOWS_DEPS OR NOT IS_DIRECTORY "${VELTRANO_WINDOWS_DEPS}/include")
  message(FATAL_ERROR
    "VELTRANO_WINDOWS_DEPS must name the prefix that scripts/windows-deps prints "
    "(got '${VELTRANO_WINDOWS_DEPS}')")
endif()

# Only the prefix: the host's /usr would hand Linux headers and libraries
# to a Windows compiler.
set(CMAKE_FIND_ROOT_PATH "${VELTRANO_WINDOWS_DEPS}")
list(APPEND CMAKE_PREFIX_PATH "${VELTRANO_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config must see the prefix's .pc files and none of the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${VELTRANO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# scripts/windows-deps leaves corrected copies of this GCC's own headers there
# when it needs them (GCC bug 110572: C++23 type_info::operator== collides
# with libstdc++.a; atomic waits that lose notifications).
if(IS_DIRECTORY "${VELTRANO_WINDOWS_DEPS}/compat/include")
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${VELTRANO_WINDOWS_DEPS}/compat/include")
endif()

# A self-contained exe: -static-libstdc++ alone still leaves winpthread's DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test executables (add_test, gtest_discover_tests, try_run) run under wine,
# in a wine prefix of the build folder's own.
set(VELTRANO_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH
  "Wine prefix for running the Windows executables of this build")
get_filename_component(_veltrano_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_veltrano_wine_run};--wineprefix=${VELTRANO_WINEPREFIX}")
