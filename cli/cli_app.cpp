/*
 * Finds the command that the arguments name, runs it on the event loop and turns its result or
 * exception into an exit code. Registrars fill a shared table at static initialisation; runCli
 * then matches the leading words against it, wraps the remaining words in Arguments and passes
 * them to the command's coroutine. Handlers take out what they know and finish with expectEmpty,
 * so whatever is left counts as a usage error.
 */
#include "cli_app.h"

#include <glib.h>

#include <algorithm>
#include <iostream>

#include "app/app_version_info.h"
#include "runtime/allocator.h"
#include "runtime/app_logger.h"
#include "runtime/git_trust.h"
#include "runtime/loop.h"

namespace lumora::cli {

namespace {

// The table is a local static, built on first use, so a registrar in another source file can run
// before this file's own globals are set up.
std::vector<Command>& registry() {
  static std::vector<Command> all;
  return all;
}

void printUsage(std::ostream& out) {
  out << "Usage: kestrix-cli [--version] [--help] <command> [arguments]\n\nCommands:\n";
  // Sorts a copy, because the table itself stays in registration order.
  auto sorted = registry();
  std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  for (const auto& command : sorted) {
    std::string synopsis = command.name + (command.usage.empty() ? "" : " " + command.usage);
    out << "  " << synopsis;
    // Summaries start at column 40: two spaces, then the synopsis padded to 38. "context
    // [--workspace-mode]" has 26 characters and gets 12 spaces; a synopsis of 38 or more puts its
    // summary on the next line.
    if (synopsis.size() < 38) out << std::string(38 - synopsis.size(), ' ');
    else out << "\n" << std::string(40, ' ');
    out << command.summary << "\n";
  }
}

// The longest registered command name that the arguments start with ("extension status").
const Command* findCommand(const std::vector<std::string>& args, size_t& consumed) {
  const Command* best = nullptr;
  size_t bestWords = 0;
  for (const auto& command : registry()) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, so it is pushed like the others.
    for (char c : command.name + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else {
        word += c;
      }
    }
    // The length check also keeps std::equal from reading past args. With equal word counts the
    // command registered first stays.
    if (words.size() > args.size() || words.size() <= bestWords) continue;
    if (std::equal(words.begin(), words.end(), args.begin())) {
      best = &command;
      bestWords = words.size();
    }
  }
  consumed = bestWords;
  return best;
}

}  // namespace

// Removes one occurrence, so a repeated flag is left for expectEmpty to reject.
bool Arguments::takeFlag(const std::string& flag) {
  auto it = std::find(values_.begin(), values_.end(), flag);
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

std::optional<std::string> Arguments::takeOption(const std::string& name) {
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (*it == name) {
      if (std::next(it) == values_.end()) throw UsageError("Option " + name + " needs a value.");
      std::string value = *std::next(it);
      values_.erase(it, it + 2);
      return value;
    }
    // For "--port=8080" the name has 6 characters, so the value starts at index 7.
    if (it->starts_with(name + "=")) {
      std::string value = it->substr(name.size() + 1);
      values_.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

// Anything not starting with "--" counts, even the value of an option still in the list, so take
// options with values first.
std::optional<std::string> Arguments::takePositional() {
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (!it->starts_with("--")) {
      std::string value = *it;
      values_.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

void Arguments::expectEmpty() const {
  if (!values_.empty()) throw UsageError("Unexpected argument: " + values_.front());
}

CommandRegistrar::CommandRegistrar(Command command) { registry().push_back(std::move(command)); }

const std::vector<Command>& commands() { return registry(); }

void printJson(const nlohmann::ordered_json& value) {
  // The replace handler substitutes invalid UTF-8, where the default would throw.
  std::cout << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

int runCli(int argc, char** argv) {
  runtime::tuneAllocatorForLargeMessages();
  runtime::AppLogger::initialize();
  runtime::applyGitTrustEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
    printUsage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  if (args.front() == "--version") {
    runtime::runUntilComplete(app::AppVersionInfo::initialize());
    std::cout << app::AppVersionInfo::versionLabel() << "\n";
    return 0;
  }
  size_t consumed = 0;
  const Command* command = findCommand(args, consumed);
  if (command == nullptr) {
    std::cerr << "kestrix-cli: unknown command: " << args.front() << "\n\n";
    printUsage(std::cerr);
    return 2;
  }
  try {
    runtime::runUntilComplete(app::AppVersionInfo::initialize());
    Arguments rest(std::vector<std::string>(args.begin() + static_cast<long>(consumed), args.end()));
    return runtime::runUntilComplete(command->run(std::move(rest)));
  } catch (const UsageError& e) {
    std::cerr << "kestrix-cli " << command->name << ": " << e.what() << "\nUsage: kestrix-cli " << command->name
              << (command->usage.empty() ? "" : " " + command->usage) << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kestrix-cli " << command->name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace lumora::cli
