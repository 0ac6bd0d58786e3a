#pragma once
// The private folder of a sandbox (mode 0700 in the temporary folder) that holds its shared
// region and work file, and its removal when the host process dies without closing the
// sandbox. Its name carries the host's process id, "sorvel-sandbox-<pid>-XXXXXX", so that
// folders left by hosts that no longer run can be told from those of running ones; the
// files in it are named "sorvel-sandbox-...".
#include <string>

namespace sorvel {

// [any] $TMPDIR (or /tmp) with a trailing slash.
std::string sandbox_temp_folder();

// [control] Creates a new private folder for this process; empty with errno set on failure.
std::string make_sandbox_private_folder();

// [control] Removes, from the temporary folder, the private folders (and the sandbox files
// in them) of this user whose host process no longer exists. Anything else is left alone:
// other names, other owners, links, folders of running processes.
void remove_sandbox_folders_of_dead_hosts();

// [control] On the worker process's main thread, once at start: when the host process dies,
// the worker removes the host's private folder (given by the region's path; the work file's
// path in it too) and exits with code 3. The host's death reaches the worker as its
// parent-death signal, which this re-arms as SIGTERM with a handler that does the removal
// (async-signal-safe calls only), also when the plug-in's code holds the main thread. False
// (nothing armed) when the region is not in a private folder of the host.
bool arm_sandbox_folder_removal(const std::string& region_path, const std::string& work_file_path);

} // namespace sorvel
