// The four ways a program ends of its own accord. Each ends the process at once, by _Exit or
// by a signal: no exit handler or static destructor runs while another thread (the worker
// queue's, a library's) may still be using what they would tear down, and a child that has
// just left its parent (a polybar hook's) flushes nothing of the parent's.
#pragma once

#include <string_view>

namespace eventloop {

// The command line asked for `text` (--help, --version): it on standard output, status 0, or
// status 1 and why when it could not be written.
[[noreturn]] void endWithAnswer(std::string_view text);

// The command line is not one the program takes: `usage` on standard error, status 2.
[[noreturn]] void endWithUsage(std::string_view usage);

// Where a program says why it cannot run: standard error, or standard output where that is what
// its reader shows (a polybar hook's output is the module's text).
enum class ToldOn { standardError, standardOutput };

// The program cannot do its work: "NAME: why" in one line, status 1. A program that holds
// standard error by /dev/null (every probe: see platform/standard_output.h) says it to nobody,
// as it says nothing else there.
[[noreturn]] void endCannotRun(std::string_view why, ToldOn on = ToldOn::standardError);

// The reader of the program's lines, or its bar, has gone: ends as a write to a pipe without a
// reader ends a process, by SIGPIPE (also when the program started with it ignored or blocked),
// quietly: a shell says nothing of it and reports status 141.
[[noreturn]] void endReaderGone();

}  // namespace eventloop
