# The headers nearly every file reads are precompiled once per target (GCC parses
# nlohmann/json and the standard headers in about a quarter of a file's compile time).
# KORVANE_PCH=OFF builds without, which shows a file that forgot an include of its own.
option(KORVANE_PCH "Precompile the common headers" ON)
# ccache caches files built with a precompiled header only when told that the header's
# macros and time stamps may be left out of its hash (its content is hashed all the same).
if(KORVANE_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
function(korvane_precompiled_headers target header)
  if(NOT KORVANE_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${header})
  # GCC 12 forgets that code read from a precompiled header came from a system header, and then
  # reports its known false -Warray-bounds and -Wstringop-* hits inside libstdc++'s
  # string code (GCC bugs 105651, 107852) at our calls.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
      -Wno-stringop-overread)
  endif()
endfunction()

# One static library per src/ folder. Sources are the folder's .cpp files; the platform
# folder adds its posix/ or win32/ side.
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT sources AND NOT ARG_EXTRA_SOURCES)
    add_library(korvane_${name} INTERFACE)
    target_link_libraries(korvane_${name} INTERFACE ${ARG_DEPS})
    target_include_directories(korvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    return()
  endif()
  add_library(korvane_${name} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(korvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(korvane_${name} PUBLIC ${ARG_DEPS})
  korvane_warnings(korvane_${name})
  korvane_precompiled_headers(korvane_${name} ${PROJECT_SOURCE_DIR}/src/util/precompiled.hpp)
endfunction()
