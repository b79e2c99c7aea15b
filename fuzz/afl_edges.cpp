// Feeds GCC's own coverage hook into AFL++'s edge map.
//
// AFL++'s GCC plugin refuses Debian 12's current g++ (it was built against an earlier revision
// of GCC 12), and clang cannot compile the error model, so the fuzzed code is built by g++ with
// -fsanitize-coverage=trace-pc: GCC then calls this function at the start of every basic block.
// It records the edge from the previous block the way AFL's classic instrumentation does, in the
// map that AFL++'s runtime (afl-compiler-rt.o) shares with afl-fuzz.
#include <cstdint>

extern "C" std::uint8_t* __afl_area_ptr;

namespace {

// AFL++'s default map size is 2^16 entries; the runtime's map is at least this large.
constexpr int kMapBits = 16;

thread_local std::uintptr_t previous_block = 0;

}  // namespace

// Must not be instrumented itself, or every call would recurse into it.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing spreads nearby addresses over the whole map.
  std::uintptr_t block = (pc * 0x9E3779B97F4A7C15u) >> (64 - kMapBits);
  __afl_area_ptr[block ^ previous_block]++;
  // Shifted so that A->B and B->A, and the loop A->A, land on different entries.
  previous_block = block >> 1;
}
