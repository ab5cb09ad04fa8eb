# Cross build of the Windows x64 executables with Debian's MinGW-w64 (posix thread model: the win32
# model has no std::thread). The third-party libraries come from scripts/build-windows-deps.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TLX_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TLX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TLX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TLX_MINGW}-windres)

set(TLX_WINDEPS_PREFIX "/var/cache/telvarinox-windeps/prefix" CACHE PATH
    "Libraries built by scripts/build-windows-deps.sh")
# CMake's own compiler checks see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TLX_WINDEPS_PREFIX)
if(NOT EXISTS "${TLX_WINDEPS_PREFIX}/openssl/include/openssl/ssl.h" OR
   NOT EXISTS "${TLX_WINDEPS_PREFIX}/curl/include/curl/curl.h" OR
   NOT EXISTS "${TLX_WINDEPS_PREFIX}/libxcrypt/include/crypt.h" OR
   NOT EXISTS "${TLX_WINDEPS_PREFIX}/net-snmp/include/net-snmp/net-snmp-config.h")
  message(FATAL_ERROR "The Windows libraries are missing in ${TLX_WINDEPS_PREFIX}: run scripts/build-windows-deps.sh "
                      "and pass the folder it prints as -DTLX_WINDEPS_PREFIX")
endif()

# Our libraries from the cache; Boost, nlohmann::json and the other header-only libraries from the
# host's include directory (they are the same headers for every target).
set(CMAKE_FIND_ROOT_PATH /usr/${TLX_MINGW} ${TLX_WINDEPS_PREFIX}/openssl ${TLX_WINDEPS_PREFIX}/curl
    ${TLX_WINDEPS_PREFIX}/libxcrypt ${TLX_WINDEPS_PREFIX}/net-snmp
    ${TLX_WINDEPS_PREFIX}/minizip)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${TLX_WINDEPS_PREFIX}/openssl)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CURL_ROOT ${TLX_WINDEPS_PREFIX}/curl)

# Small executables: every function in its own section, and the linker drops those nothing calls.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
# At -Os GCC 12 emits C++23's inline type_info::operator== out of line, and libstdc++.a holds the
# same function (GCC bug 110572); the linker keeps one. Duplicates of our own are caught by the
# Linux build, which does not allow them.
# Sections aligned in the file as in memory: a loader can then map the image from the file (shared,
# clean pages) instead of copying it into private memory, which Wine does for the default 512-byte
# alignment (8 MiB of the idle agent's private memory there).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections -Wl,--allow-multiple-definition -Wl,--file-alignment=4096")
# Windows 8 and later: GetTickCount64, the WTS and job-object calls we use.
# No UNICODE: our Win32 calls name their W form, and the C library's (gai_strerror) stay char.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# ctest runs the test executables under Wine (WINEPREFIX from the environment).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
