// Every process of the test program works in a JACK store of its own (a server it kills while
// that server holds the store's lock jams that process only), entered before main while the
// process has one thread; where that is impossible the tests share the machine's store. Kept
// apart from the test files so that every build of the program, the one with only the
// concurrency tests among them, enters it.
#include "tests/cpp/support/jack_server.h"

namespace sorvel::test {

namespace {

const bool g_private_jack_store = enter_private_jack_store();

} // namespace

bool in_private_jack_store() {
    return g_private_jack_store;
}

} // namespace sorvel::test
