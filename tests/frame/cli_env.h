#pragma once

// Test support for the parser: a clean configuration environment and argv building.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kovra::testing {

// Removes every HEADLESS_MINER_ and VOREX_ variable and NO_COLOR for the test's lifetime,
// then puts the original environment back.
class CleanConfigEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (is_config_variable(name)) saved_.emplace_back(name, entry.substr(eq + 1));
    }
    clear();
  }
  void TearDown() override {
    clear();
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  static bool is_config_variable(const std::string& name) {
    return name.rfind("HEADLESS_MINER_", 0) == 0 || name.rfind("VOREX_", 0) == 0 || name == "NO_COLOR";
  }

  static void clear() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (is_config_variable(name)) names.push_back(name);
    }
    for (const std::string& name : names) unsetenv(name.c_str());
  }

  static void set_all(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// argv for a list of arguments, the program name first.
struct Argv {
  explicit Argv(std::vector<std::string> args) : storage(std::move(args)) {
    storage.insert(storage.begin(), "kovra-miner");
    for (const std::string& s : storage) pointers.push_back(s.c_str());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
  const char* const* argv() const { return pointers.data(); }

  std::vector<std::string> storage;
  std::vector<const char*> pointers;
};

}  // namespace kovra::testing
