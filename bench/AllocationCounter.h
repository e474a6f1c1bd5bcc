// Counts every allocation of a benchmark's process: AllocationCounter.cpp replaces the global
// operator new, so a benchmark linking it can tell how many allocations a pass made.
#pragma once

#include <cstdint>

namespace halvik::bench {

// Allocations made by the process so far (relaxed: read before and after a pass).
uint64_t AllocationCount() noexcept;

}  // namespace halvik::bench
