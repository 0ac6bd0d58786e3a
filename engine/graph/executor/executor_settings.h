#pragma once
// The graph executor's environment settings and the worker count. The parsing functions take
// the variable's value (null when unset) so that tables of cases can call them directly.
#include <cstdint>

namespace sorvel {

inline constexpr std::int32_t kMaxGraphWorkers = 32;

// The environment's parallel-processing policy, fixed when the executor is made.
enum class ParallelPolicy : std::int32_t {
    NoOverride = -1, // the executor's parallel preference decides
    ForcedOff = 0,
    ForcedOn = 1,
};

// [any] True for a set, non-empty value whose first character is not '0' (the form of
// SORVEL_SAFE_MODE, SORVEL_GRAPH_TRACE_SCHEDULER and SORVEL_EF7C_GUARD_TEST).
bool env_flag_enabled(const char* value) noexcept;

// [any] From the values of SORVEL_SAFE_MODE and SORVEL_PARALLEL_GRAPH: safe mode forces off;
// otherwise an unset or empty parallel value gives no override, a leading '0' off, anything
// else on.
ParallelPolicy parallel_policy_from(const char* safe_mode, const char* parallel_graph) noexcept;

// [any] SORVEL_GRAPH_WORKERS parsed strictly: a whole base-10 integer within the 32-bit range
// (leading blanks and a sign allowed, nothing after the digits), clamped to 0..32. Returns -1
// when the value is unset, empty or does not count.
std::int32_t parse_graph_worker_count(const char* value) noexcept;

// [any] The number of workers a pool start runs: the environment's count when it counts,
// else the preference (0..32) when it is not negative, else physical cores - 1 within 0..32.
std::int32_t graph_worker_count_from(const char* env_value, std::int32_t preference,
                                     int physical_cores) noexcept;

// [any] The same from the live environment and the machine's physical cores.
std::int32_t resolve_graph_worker_count(std::int32_t preference);

// [any] Reads the live environment.
ParallelPolicy parallel_policy_from_environment() noexcept;
bool scheduler_trace_from_environment() noexcept;
bool guard_test_allowed_from_environment() noexcept;

} // namespace sorvel
