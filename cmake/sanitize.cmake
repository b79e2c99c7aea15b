# Builds everything with GCC's or clang's sanitizers: -DQUILLFEN_SANITIZE=address,undefined for
# AddressSanitizer and UBSan, -DQUILLFEN_SANITIZE=thread for ThreadSanitizer (the two cannot be
# combined). scripts/sanitize.sh configures build-asan/ and build-tsan/ this way and runs the
# tests. Included before any target is defined, so the core library, the bridge and the tests
# all carry the same instrumentation; a report stops the program (no recovery), so a test that
# provokes one fails.
set(QUILLFEN_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(QUILLFEN_SANITIZE)
  add_compile_options(-fsanitize=${QUILLFEN_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUILLFEN_SANITIZE})
  # GCC 12's flow analysis on sanitizer-instrumented code warns of maybe-uninitialized members
  # inside libstdc++'s std::function as std::regex uses it; the ordinary build keeps the warning.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()
