#pragma once
// Reads a recorded take back through libsndfile and sox, as a user's tools would.
#include "tests/cpp/support/tool_output.h"

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::test {

// [control] The interleaved samples of the file and its channel count and rate; empty with
// channels 0 when libsndfile cannot open it.
inline std::vector<float> read_take(const std::string& path, int& channels, int* rate = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    channels = 0;
    if (f == nullptr)
        return {};
    channels = info.channels;
    if (rate != nullptr)
        *rate = info.samplerate;
    std::vector<float> out(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    return out;
}

// What sox makes of a take: the header fields soxi reports and the bytes of 32-bit float
// samples sox decodes from the whole file.
struct SoxTake {
    long rate = 0;
    long channels = 0;
    long bits = 0;
    std::string encoding;
    std::uint64_t samples = 0; // per channel, as soxi counts them
    std::uint64_t decoded_bytes = 0;
};

// [control] Null when sox or soxi refuses the file.
inline std::optional<SoxTake> read_take_with_sox(const std::string& path) {
    const auto field = [&path](const char* flag) {
        std::string text = tool_output({"soxi", flag, path}).value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    };
    const std::optional<std::string> raw =
        tool_output({"sox", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-"});
    const std::string rate = field("-r");
    if (!raw || rate.empty())
        return std::nullopt;
    SoxTake t;
    t.rate = std::stol(rate);
    t.channels = std::stol(field("-c"));
    t.bits = std::stol(field("-b"));
    t.encoding = field("-e");
    t.samples = std::stoull(field("-s"));
    t.decoded_bytes = raw->size();
    return t;
}

} // namespace sorvel::test
