// Linked into every test program: it handles SIGPIPE as the agent does
// (ignored from the start of main, src/app/main.cpp). Code under test
// writes to tools' standard input and to sockets; a fake tool that exits
// without reading costs the agent an EPIPE, and must cost a test program
// no more than that. Children get the default action back when spawned.

#include <csignal>

namespace {

[[maybe_unused]] const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace
