#include "engine/platform/cpu_info.h"

#include <fstream>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace sorvel {

namespace {
bool read_int(const std::string& path, int& out) {
    std::ifstream f(path);
    return static_cast<bool>(f >> out);
}
} // namespace

int count_logical_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? static_cast<int>(hc) : 1;
}

int count_physical_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return count_logical_processors();
    std::set<std::pair<int, int>> cores; // (package, core id)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        int package = 0, core = 0;
        if (!read_int(base + "physical_package_id", package) || !read_int(base + "core_id", core))
            return count_logical_processors();
        cores.emplace(package, core);
    }
    return cores.empty() ? count_logical_processors() : static_cast<int>(cores.size());
}

bool cpu_has_avx2() noexcept {
    // The compiler's processor check also asks whether the system saves the 256-bit registers.
    // Initialised here too, since a static constructor may ask before the runtime's own does.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

} // namespace sorvel
