// Child modes of the core test binary. A check that needs a process of its own (the worker
// pool is sized once per process, from the environment) starts this binary again with
// TORNQUIL_TEST_CHILD naming one of its modes; main() then runs that mode instead of the
// tests and exits with its status, printing nothing of its own.
#pragma once

#include <string>
#include <vector>

namespace tornquil::testing {

// A mode's body; its return value is the child's exit status.
using ChildMain = int (*)();

// Registers a mode at static initialisation, as a namespace-scope constant of the test file
// that runs it: `const ChildMode dump{"pq-dump", write_dump};`.
struct ChildMode {
  ChildMode(const char* name, ChildMain body);
};

// Runs this binary in mode `name`, with `env` ("NAME=value" entries) set on top of this
// process's environment, and waits for it. Its standard output and error are this
// process's. Returns its exit status, or -1 when it did not exit by itself (a signal) or
// could not be started.
int run_child_mode(const std::string& name, const std::vector<std::string>& env);

}  // namespace tornquil::testing
