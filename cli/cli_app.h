#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/task.h"

namespace lumora::cli {

// A wrong command line: printed with the usage, exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments after the command name, with small helpers for flags and options.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> values) : values_(std::move(values)) {}

  // Removes the flag wherever it stands; true when it was there.
  bool takeFlag(const std::string& flag);
  // Removes "--name VALUE" or "--name=VALUE"; a missing value is a usage error.
  std::optional<std::string> takeOption(const std::string& name);
  // Removes the next positional argument.
  std::optional<std::string> takePositional();
  // Anything left over is a usage error.
  void expectEmpty() const;

 private:
  std::vector<std::string> values_;
};

struct Command {
  std::string name;     // "context", "extension status", ...
  std::string usage;    // argument synopsis after the name
  std::string summary;  // one line for --help
  // Returns the exit code: 0 success, 1 failure. Throw UsageError for a bad command line;
  // any other exception is printed on stderr with exit code 1.
  std::function<runtime::Task<int>(Arguments)> run;
};

// Commands register themselves from their own source files at start-up.
struct CommandRegistrar {
  explicit CommandRegistrar(Command command);
};

const std::vector<Command>& commands();

// Prints JSON the same way everywhere: two-space indent, UTF-8 kept as is.
void printJson(const nlohmann::ordered_json& value);

// Runs the tool; returns the process exit code.
int runCli(int argc, char** argv);

}  // namespace lumora::cli
