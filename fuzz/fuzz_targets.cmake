# The fuzz targets run under afl-fuzz. scripts/fuzz.sh hands this file to the project's own
# configuration (CMAKE_PROJECT_INCLUDE), with g++ and the sanitizers in CMAKE_CXX_FLAGS, so that
# the targets link the very libraries the program is built from, whatever sources make it up.
set(FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(AFL_LIBRARY_DIR /usr/lib/afl CACHE PATH "Where AFL++ keeps its runtime and libFuzzer driver")

function(quillfen_fuzz_targets)
  # Coverage for the readers' layers and the targets only: CMake's own test programs must still
  # link without the hook.
  set(coverage -fsanitize-coverage=trace-pc)
  target_compile_options(quillfen_util PRIVATE ${coverage})
  target_compile_options(quillfen_core PRIVATE ${coverage})

  # GCC's coverage hook into AFL++'s map, with AFL++'s runtime (fork server, shared map,
  # persistent loop) and its driver that calls LLVMFuzzerTestOneInput.
  add_library(afl_edges OBJECT ${FUZZ_DIR}/afl_edges.cpp)
  target_link_libraries(afl_edges INTERFACE ${AFL_LIBRARY_DIR}/afl-compiler-rt.o
                                            ${AFL_LIBRARY_DIR}/libAFLDriver.a)

  add_executable(json_readers_fuzz ${FUZZ_DIR}/json_readers_fuzz.cpp)
  target_compile_options(json_readers_fuzz PRIVATE ${coverage})
  target_link_libraries(json_readers_fuzz PRIVATE quillfen_core afl_edges)
endfunction()

# At the end of the top-level file, where the core library and the project's language standard
# and warning options are in place.
cmake_language(DEFER CALL quillfen_fuzz_targets)
