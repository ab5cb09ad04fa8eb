# Dependencies of the Windows build (cmake/mingw-w64-x86_64.cmake): OpenSSL, curl, libxcrypt and
# net-snmp statically from the cache of scripts/build-windows-deps.sh, the header-only libraries
# from the host.
find_package(Threads REQUIRED)
# Another set of libraries: what was found in the former one is looked for anew.
if(DEFINED CACHE{TLX_WINDEPS_PREFIX_FOUND} AND NOT TLX_WINDEPS_PREFIX_FOUND STREQUAL TLX_WINDEPS_PREFIX)
  foreach(var OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY TLX_CURL_INCLUDE TLX_CURL_LIB
              TLX_XCRYPT_INCLUDE TLX_XCRYPT_LIB TLX_NETSNMP_INCLUDE TLX_NETSNMP_LIB
              TLX_MINIZIP_INCLUDE TLX_MINIZIP_LIB TLX_ZLIB_LIB)
    unset(${var} CACHE)
  endforeach()
endif()
set(TLX_WINDEPS_PREFIX_FOUND ${TLX_WINDEPS_PREFIX} CACHE INTERNAL "")
find_package(OpenSSL 3 REQUIRED)
# curl's autotools build installs no CMake package: the static library as an imported target.
find_path(TLX_CURL_INCLUDE curl/curl.h REQUIRED)
find_library(TLX_CURL_LIB NAMES libcurl.a REQUIRED)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${TLX_CURL_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${TLX_CURL_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32;bcrypt")

# bcrypt of libxcrypt (crypt_rn), as on Linux.
find_path(TLX_XCRYPT_INCLUDE crypt.h REQUIRED)
find_library(TLX_XCRYPT_LIB NAMES libcrypt.a REQUIRED)
add_library(tlx_xcrypt INTERFACE)
target_include_directories(tlx_xcrypt SYSTEM INTERFACE ${TLX_XCRYPT_INCLUDE})
target_link_libraries(tlx_xcrypt INTERFACE ${TLX_XCRYPT_LIB})

# net-snmp's client library (the SNMP checks), on the same OpenSSL.
find_path(TLX_NETSNMP_INCLUDE net-snmp/net-snmp-config.h REQUIRED)
find_library(TLX_NETSNMP_LIB NAMES libnetsnmp.a REQUIRED)
add_library(NetSNMP::netsnmp STATIC IMPORTED)
set_target_properties(NetSNMP::netsnmp PROPERTIES
  IMPORTED_LOCATION ${TLX_NETSNMP_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${TLX_NETSNMP_INCLUDE}
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ws2_32;iphlpapi;advapi32")

# The ZIP reader of the restic download: minizip on MinGW's static zlib (not its libz.dll.a).
find_path(TLX_MINIZIP_INCLUDE minizip/unzip.h REQUIRED)
find_library(TLX_MINIZIP_LIB NAMES libminizip.a REQUIRED)
find_library(TLX_ZLIB_LIB NAMES libz.a REQUIRED)
add_library(tlx_minizip INTERFACE)
target_include_directories(tlx_minizip SYSTEM INTERFACE ${TLX_MINIZIP_INCLUDE})
target_link_libraries(tlx_minizip INTERFACE ${TLX_MINIZIP_LIB} ${TLX_ZLIB_LIB})

# Only Boost's and nlohmann's headers of /usr/include: the rest of it is glibc's and must not
# shadow MinGW's.
set(TLX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TLX_HOST_HEADERS})
foreach(dir boost nlohmann)
  file(CREATE_LINK /usr/include/${dir} ${TLX_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(tlx_host_headers INTERFACE)
target_include_directories(tlx_host_headers SYSTEM INTERFACE ${TLX_HOST_HEADERS})
add_library(Boost::headers ALIAS tlx_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS tlx_host_headers)

# Boost.URL compiled from its sources into one library (Debian has no MinGW build of it).
add_library(tlx_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url_src.cpp)
target_link_libraries(tlx_boost_url PUBLIC tlx_host_headers)
target_compile_definitions(tlx_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS tlx_boost_url)

# Asio's and our own Win32 calls.
link_libraries(crypt32 wtsapi32 userenv wintrust ws2_32 mswsock advapi32 bcrypt)

# GoogleTest from Debian's source copy, built with the MinGW toolchain; the tests run under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR, see scripts/test-windows.sh).
macro(tlx_windows_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # It defines the GTest:: targets itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()
