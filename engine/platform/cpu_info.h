#pragma once
// Processor counts, capped by the process's CPU affinity, and the vector instructions the
// processor offers.

namespace sorvel {

// [any] Distinct physical cores (from the /sys topology) among the CPUs this process may run
// on; falls back to the logical count, and never returns less than 1.
int count_physical_cores();

// [any] Logical processors this process may run on (sched_getaffinity); at least 1.
int count_logical_processors();

// [any] True when the processor and the operating system support AVX2 (256-bit integer and
// float vectors). Cheap after the first call; allocates nothing.
bool cpu_has_avx2() noexcept;

} // namespace sorvel
