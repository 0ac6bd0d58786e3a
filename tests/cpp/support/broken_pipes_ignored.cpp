// The engine runs inside the Python interpreter, which ignores SIGPIPE from its start: a write to
// a socket or pipe whose other end has closed (libjack's, to a JACK server that has just ended)
// fails with EPIPE there. Every process of the test program ignores it as that host does, set
// before main, so that such a write does not end the program either.
#include <csignal>

namespace sorvel::test {

namespace {

const bool g_broken_pipes_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

} // namespace

} // namespace sorvel::test
