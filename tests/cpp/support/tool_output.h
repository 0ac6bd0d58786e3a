#pragma once
// Runs a command-line tool (argv, no shell) and collects what it writes to standard output,
// for tests that check files or servers with the system's own tools.
#include <optional>
#include <string>
#include <vector>

namespace sorvel::test {

// [control] The tool's standard output when it exits with 0; nullopt when it cannot be
// started or fails. Its standard error is discarded. Blocks until the tool ends.
std::optional<std::string> tool_output(std::vector<std::string> args);

// [control] Whether a program of this name is on PATH and executable.
bool tool_available(const std::string& name);

} // namespace sorvel::test
