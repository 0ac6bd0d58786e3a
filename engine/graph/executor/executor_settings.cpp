/*
 * Turns environment text into the executor's policy, worker count and switches. The parsing
 * functions decide from their arguments, while resolve_graph_worker_count and the functions ending
 * in from_environment fetch the variables and pass them on. An unusable worker count becomes -1,
 * which hands the choice to the preference and then to the core count.
 */
#include "engine/graph/executor/executor_settings.h"

#include "engine/platform/cpu_info.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sorvel {

bool env_flag_enabled(const char* value) noexcept {
    return value && value[0] != '\0' && value[0] != '0';
}

ParallelPolicy parallel_policy_from(const char* safe_mode, const char* parallel_graph) noexcept {
    if (env_flag_enabled(safe_mode))
        return ParallelPolicy::ForcedOff;
    if (!parallel_graph || parallel_graph[0] == '\0')
        return ParallelPolicy::NoOverride;
    return parallel_graph[0] == '0' ? ParallelPolicy::ForcedOff : ParallelPolicy::ForcedOn;
}

std::int32_t parse_graph_worker_count(const char* value) noexcept {
    if (!value || value[0] == '\0')
        return -1;
    // strtoll sets errno on overflow but leaves it unchanged on success, so an old ERANGE would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    // The count is a 32-bit long where the engine was first built: values beyond it are
    // range errors there and are treated the same here.
    const bool range_error = errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX;
    // No digits, as in "abc", leave end at value, and "4x" leaves a character over. A value of 99
    // passes and becomes 32; -3 becomes 0, which still overrides the preference.
    if (range_error || end == value || *end != '\0')
        return -1;
    return static_cast<std::int32_t>(std::clamp<long long>(parsed, 0, kMaxGraphWorkers));
}

std::int32_t graph_worker_count_from(const char* env_value, std::int32_t preference,
                                     int physical_cores) noexcept {
    const std::int32_t from_env = parse_graph_worker_count(env_value);
    if (from_env >= 0)
        return from_env;
    if (preference >= 0)
        return std::min(preference, kMaxGraphWorkers);
    // 8 cores give 7 workers, and 1 core gives 0.
    return std::clamp(physical_cores - 1, 0, kMaxGraphWorkers);
}

std::int32_t resolve_graph_worker_count(std::int32_t preference) {
    const char* env = std::getenv("SORVEL_GRAPH_WORKERS");
    // The core count reads /sys; only the last rule needs it.
    const bool needs_cores = parse_graph_worker_count(env) < 0 && preference < 0;
    // The 1 has no effect on the result, since the environment or the preference returns first.
    return graph_worker_count_from(env, preference, needs_cores ? count_physical_cores() : 1);
}

ParallelPolicy parallel_policy_from_environment() noexcept {
    return parallel_policy_from(std::getenv("SORVEL_SAFE_MODE"),
                                std::getenv("SORVEL_PARALLEL_GRAPH"));
}

bool scheduler_trace_from_environment() noexcept {
    return env_flag_enabled(std::getenv("SORVEL_GRAPH_TRACE_SCHEDULER"));
}

bool guard_test_allowed_from_environment() noexcept {
    return env_flag_enabled(std::getenv("SORVEL_EF7C_GUARD_TEST"));
}

} // namespace sorvel
