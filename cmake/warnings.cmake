# The warnings, beyond -Wall -Wextra, that every target of our own is built with; third-party
# code (the GoogleTest sources the Windows build compiles) keeps its own. Third-party headers
# are reached as SYSTEM includes, so their warnings do not count.
#
# Left out: -Wnull-dereference. GCC 12 reports it after inlining, at the inlined code's place,
# so it fires inside Boost.Asio and libstdc++ (io_context.hpp, scheduler.ipp, streambuf) in
# every file that uses them, and SYSTEM includes do not silence it.
option(KORVANE_WERROR "Treat compiler warnings as errors (CI turns this on)" OFF)

set(KORVANE_WARNING_FLAGS
  -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough)
# Under AddressSanitizer GCC 12 reports a false -Wmaybe-uninitialized inside std::regex
# (GCC bug 105616); the release build, without the sanitizer, keeps that warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[a-z,]*address")
  list(APPEND KORVANE_WARNING_FLAGS -Wno-maybe-uninitialized)
endif()
if(KORVANE_WERROR)
  list(APPEND KORVANE_WARNING_FLAGS -Werror)
endif()

function(korvane_warnings target)
  target_compile_options(${target} PRIVATE ${KORVANE_WARNING_FLAGS})
endfunction()
