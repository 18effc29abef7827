#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumora::test {

struct CliResult {
  int exitCode = -1;  // -1: did not start or did not exit normally
  std::string out;
  std::string err;
};

// Runs kestrix-cli of this build (LUMORA_BUILD_DIR) to its end, stdin from /dev/null, with our
// environment plus the given changes (a value sets a variable, nullopt removes it).
CliResult runKestrixCli(std::vector<std::string> args,
                        const std::map<std::string, std::optional<std::string>>& environment = {});

}  // namespace lumora::test
