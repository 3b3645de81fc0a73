// The entry of core_tests: the tests, or one child mode (child_mode.hpp) when the
// environment names one.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_mode.hpp"

extern char** environ;

namespace tornquil::testing {
namespace {

// Names the environment variable that selects a child mode: run_child_mode sets it for the spawned
// copy, and main checks it before starting the tests.
constexpr char kChildModeVar[] = "TORNQUIL_TEST_CHILD";

// A function-local static is built on first call, so ChildMode objects in other files can register
// during static initialisation whatever its order.
std::map<std::string, ChildMain>& modes() {
  static std::map<std::string, ChildMain> registered;
  return registered;
}

}  // namespace

ChildMode::ChildMode(const char* name, ChildMain body) {
  // Registering one name twice aborts the process.
  if (!modes().emplace(name, body).second) {
    std::fprintf(stderr, "child mode %s registered twice\n", name);
    std::abort();
  }
}

// Returns the child's exit status, or -1 when spawning fails or the child does not exit normally,
// for example when a signal kills it.
int run_child_mode(const std::string& name, const std::vector<std::string>& env) {
  std::vector<std::string> entries = env;
  entries.push_back(std::string(kChildModeVar) + "=" + name);
  // The given variables replace this process's values of the same names.
  auto overridden = [&](const char* entry) {
    const char* eq = std::strchr(entry, '=');
    const size_t len = eq ? static_cast<size_t>(eq - entry) : std::strlen(entry);
    for (const std::string& e : entries) {
      // Compares whole names: for "PATH=/bin", an entry "PATH=x" overrides it, but "PATHX=1" does
      // not, because the character after the name must be '='.
      if (e.size() > len && e.compare(0, len, entry, len) == 0 && e[len] == '=') return true;
    }
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  // envp points into entries' strings, which stay alive until waitpid returns.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Re-runs this same executable with no arguments, so only the child-mode branch of main runs.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tornquil::testing

int main(int argc, char** argv) {
  if (const char* name = std::getenv(tornquil::testing::kChildModeVar)) {
    const auto& modes = tornquil::testing::modes();
    const auto it = modes.find(name);
    if (it == modes.end()) {
      std::fprintf(stderr, "no child mode %s\n", name);
      return 2;
    }
    return it->second();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
