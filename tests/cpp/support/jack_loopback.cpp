/*
 * Wires a stream's outputs to its own inputs by running JACK's command-line tools, and computes
 * the samples a continuity probe should produce for comparison. The wiring lists the server's
 * ports, sorts them into outputs and inputs by name, and connects them pair by pair.
 */
#include "tests/cpp/support/jack_loopback.h"

#include "tests/cpp/support/tool_output.h"

#include <algorithm>
#include <sstream>

namespace sorvel::test {

bool run_tool(std::vector<std::string> args) {
    return tool_output(std::move(args)).has_value();
}

namespace {

// A tool that fails gives an empty list, which loop_stream_back() reports as 0 out, 0 in.
std::vector<std::string> jack_ports() {
    std::vector<std::string> ports;
    std::istringstream lines(tool_output({"jack_lsp"}).value_or(""));
    for (std::string s; std::getline(lines, s);) {
        while (!s.empty() && s.back() == '\r')
            s.pop_back();
        if (!s.empty())
            ports.push_back(s);
    }
    return ports;
}

} // namespace

bool loop_stream_back(std::string& why) {
    std::vector<std::string> outs, ins;
    for (const std::string& port : jack_ports()) {
        if (port.rfind("system:", 0) == 0)
            continue;
        if (port.find(":out") != std::string::npos)
            outs.push_back(port);
        else if (port.find(":in") != std::string::npos)
            ins.push_back(port);
    }
    // Sorting pairs the ports by name order, whatever order the tool listed them in.
    std::sort(outs.begin(), outs.end());
    std::sort(ins.begin(), ins.end());
    if (outs.empty() || outs.size() != ins.size()) {
        why = "stream ports not found: " + std::to_string(outs.size()) + " out, " +
              std::to_string(ins.size()) + " in";
        return false;
    }
    for (std::size_t i = 0; i < ins.size(); ++i) {
        // Capture ports count from 1, so input index 0 is freed from capture_1. The result is
        // ignored because the input may not have been connected there.
        run_tool({"jack_disconnect", "system:capture_" + std::to_string(i + 1), ins[i]});
        if (!run_tool({"jack_connect", outs[i], ins[i]})) {
            why = "jack_connect " + outs[i] + " " + ins[i] + " failed";
            return false;
        }
    }
    return true;
}

std::vector<float> probe_signal(const ContinuityProbeSettings& s, double rate, std::uint64_t first,
                                std::uint64_t frames) {
    ContinuityProbe probe;
    probe.set_settings(s);
    float skip[2];
    // A fresh probe is stepped through the frames before the wanted range: with first = 3 and
    // frames = 4, three are discarded and indices 3 to 6 returned, in one channel.
    for (std::uint64_t i = 0; i < first; ++i)
        probe.render(skip, 1, 1, rate);
    std::vector<float> out(frames);
    probe.render(out.data(), frames, 1, rate);
    return out;
}

} // namespace sorvel::test
