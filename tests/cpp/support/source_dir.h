#pragma once
// The source tree the tests were configured from, for the fixtures kept in it, and the build
// folder of the test plug-ins. Defined in a
// source file generated at configure time, so that no compile command of the tests carries
// the checkout's path and a fresh clone elsewhere still reuses the compiler cache.
namespace sorvel::test {

extern const char kSourceDir[];
// Where the build puts the test plug-ins.
extern const char kTestPluginDir[];

} // namespace sorvel::test
