# Instrumented builds (Linux only).
#   PL_SANITIZE  sanitizers for every target of the build, GoogleTest and minizip included
#                (preset linux-asan: address,undefined)
#   PL_FUZZ      libFuzzer targets in fuzz/ (clang; preset fuzz): everything is compiled for
#                coverage-guided fuzzing, and address,undefined are implied
set(PL_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined")
option(PL_FUZZ "Build the libFuzzer targets in fuzz/ (clang)" OFF)

if(PL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PL_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  if(PL_SANITIZE STREQUAL "")
    set(PL_SANITIZE address,undefined)
  endif()
  # The fuzz targets themselves link with -fsanitize=fuzzer (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NOT PL_SANITIZE STREQUAL "")
  if(PL_WINDOWS)
    message(FATAL_ERROR "PL_SANITIZE is for the Linux build only")
  endif()
  # Any undefined behaviour ends the program, so a test or a fuzz run cannot pass over it.
  add_compile_options(-fsanitize=${PL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${PL_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's instrumentation makes it warn of uninitialised use in the standard library by mistake.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
