# Header-only libraries are used the same way on both targets. For the Windows cross build
# they are reached through a folder that links only their own folders, never /usr/include
# itself (that would bring glibc's headers).
add_library(korvane_third_party INTERFACE)
target_compile_definitions(korvane_third_party INTERFACE
  SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL
  BOOST_URL_NO_LIB BOOST_ALL_NO_LIB BOOST_ASIO_NO_DEPRECATED
  # Asio's and Beast's own functions are compiled once (src/util/boost_asio.cpp), not in every
  # file that includes them.
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  JSON_USE_IMPLICIT_CONVERSIONS=1)

if(WIN32)
  set(KORVANE_HEADER_FARM ${CMAKE_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${KORVANE_HEADER_FARM})
  foreach(lib boost nlohmann spdlog fmt CLI)
    if(NOT EXISTS ${KORVANE_HEADER_FARM}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${KORVANE_HEADER_FARM}/${lib} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(korvane_third_party SYSTEM INTERFACE ${KORVANE_HEADER_FARM})
  target_compile_definitions(korvane_third_party INTERFACE
    _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_libraries(korvane_third_party INTERFACE ws2_32 mswsock crypt32 bcrypt)
  target_link_options(korvane_third_party INTERFACE -static)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  find_package(Threads REQUIRED)
  target_link_libraries(korvane_third_party INTERFACE nlohmann_json::nlohmann_json Boost::headers
    Threads::Threads)
  find_library(GCRYPT_LIBRARY gcrypt REQUIRED)
  find_library(GPG_ERROR_LIBRARY gpg-error REQUIRED)
  find_package(CURL REQUIRED)
endif()
