#pragma once
// Starts sandbox worker processes. Every worker is forked from one spawner thread that lives
// as long as the process, because the kill-on-parent-death signal a worker arms follows the
// thread that created it (the worker may re-arm it with a signal it handles, see
// private_folder.h). The child, before its program starts: arms that signal, leads a
// process group of its own (so a kill reaches whatever it starts), gets /dev/null as fds 0
// and 2, the given pipe end as fd 1 and the two event descriptors as fds 3 and 4, has every
// other descriptor closed and default signal dispositions, and runs the executable from an
// argument vector (no shell, no search path).
#include <string>
#include <sys/types.h>
#include <vector>

namespace sorvel {

struct WorkerSpawnResult {
    pid_t pid = -1;        // > 0 on success
    int pidfd = -1;        // process handle (pidfd), close-on-exec
    int error = 0;         // errno of the failing step
    const char* step = ""; // failing step's text
};

// [control] Blocks until the spawner thread has forked the child and the child either ran its
// program or failed to (then the child is reaped and the result carries the error). The
// descriptors passed are only duplicated into the child. Allocates.
WorkerSpawnResult spawn_worker_process(const std::vector<std::string>& argv, int stdout_fd,
                                       int request_fd, int response_fd);

} // namespace sorvel
