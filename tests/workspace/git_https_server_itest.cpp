// The Git server fixture against the real git client: what clones with the token, and what
// is refused, quickly and without a prompt.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// The fixture builds the server with this token, so a URL carrying it is accepted and the
// "glpat-wrong" of the refusal test is not.
constexpr const char* kToken = "glpat-test-0123456789";

// The token in the URL keeps the tests free of credential helpers.
std::string urlWithCredentials(const test::GitHttpsServer& server, const std::string& path, const std::string& token) {
  const std::string origin = server.origin();
  return "https://" + std::string(test::GitHttpsServer::kUser) + ":" + token + "@" + origin.substr(8) + "/" + path +
         ".git";
}

runtime::ProcessResult git(std::vector<std::string> args,
                           std::map<std::string, std::optional<std::string>> environment) {
  runtime::ProcessRequest request;
  request.command.argv = {"git"};
  request.command.argv.insert(request.command.argv.end(), args.begin(), args.end());
  request.command.environment = std::move(environment);
  // Wider than the 10 s the refusal test allows, so a slow refusal is reported there as too slow.
  request.timeLimit = 30s;
  return runtime::runUntilComplete(runtime::runProcess(std::move(request)));
}

// A closed port on loopback refuses at once, so the blocking connect gives a quick answer in
// either case.
bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port and address both go into sockaddr_in in network byte order.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class GitHttpsServerTest : public ::testing::Test {
 protected:
  // Held by pointer so that a test can destroy the server halfway through and then look at its
  // port.
  std::unique_ptr<test::GitHttpsServer> server_ = std::make_unique<test::GitHttpsServer>(kToken);
  test::TempDir checkouts_;
};

}  // namespace

// Covers a small repository with two commits and one of several megabytes, then the end of the
// server. The file contents show that the second commit is the one checked out, and the log shows
// that the first one came along too.
TEST_F(GitHttpsServerTest, ClonesEveryCommitWithTheTokenAndStopsWithItsObject) {
  server_->createRepository("acme/shop/api", {{"README.md", "Shop API\n"}, {"src/main.go", "package main\n"}});
  server_->addCommit("acme/shop/api", {{"README.md", "Shop API v2\n"}});
  // 6u << 20 is 6 * 1048576 = 6291456 bytes, the same figure the sum over the checkout must reach
  // below.
  server_->createLargeRepository("acme/shop/assets", 6u << 20);

  for (const char* path : {"acme/shop/api", "acme/shop/assets"}) {
    // The repository path doubles as the checkout path; git creates the missing parent directories
    // acme/shop itself.
    auto cloned = git({"clone", "--branch", "main", urlWithCredentials(*server_, path, kToken), checkouts_.file(path)},
                      server_->clientEnvironment());
    // An assertion, because the checks below read files out of these checkouts.
    ASSERT_TRUE(cloned.succeeded()) << cloned.stderrText << server_->errorLog();
  }
  EXPECT_EQ(test::readFile(checkouts_.file("acme/shop/api/README.md")), "Shop API v2\n");
  EXPECT_EQ(test::readFile(checkouts_.file("acme/shop/api/src/main.go")), "package main\n");
  // The history is local by now, so git needs none of the client environment. One line is expected
  // for createRepository and one for addCommit.
  auto log = git({"-C", checkouts_.file("acme/shop/api"), "log", "--format=%an <%ae>"}, {});
  EXPECT_EQ(log.stdoutText, "Lumora Test <test@lumora.invalid>\nLumora Test <test@lumora.invalid>\n");

  // The content is summed over the files directly in data, so the check does not depend on how
  // many there are.
  std::uintmax_t assetBytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(checkouts_.file("acme/shop/assets/data"))) {
    assetBytes += entry.file_size();
  }
  EXPECT_EQ(assetBytes, 6u << 20);

  // The port has to be read first, as server_ is null after the reset.
  const int port = server_->port();
  server_.reset();
  EXPECT_FALSE(acceptsConnections(port));
}

// Each case differs from a working clone in one respect, so the message git prints can be put down
// to that respect.
TEST_F(GitHttpsServerTest, RefusesWithoutTheTokenOrTheCaOrForAnUnknownRepository) {
  server_->createRepository("acme/shop/api", {{"README.md", "Shop API\n"}});
  const auto trusted = server_->clientEnvironment();
  auto untrusted = trusted;
  // The rest of the client environment stays, so the missing CA is the sole difference from the
  // trusted cases.
  untrusted["GIT_SSL_CAINFO"] = std::nullopt;
  struct Case {
    // Serves as trace text and as the checkout's directory name, so names must differ between
    // cases.
    const char* name;
    std::string url;
    std::map<std::string, std::optional<std::string>> environment;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"wrong token", urlWithCredentials(*server_, "acme/shop/api", "glpat-wrong"), trusted, "Authentication failed"},
      {"no credentials", server_->repositoryUrl("acme/shop/api"), trusted, "terminal prompts disabled"},
      {"unknown repository", urlWithCredentials(*server_, "acme/shop/nope", kToken), trusted, "not found"},
      {"CA not trusted", urlWithCredentials(*server_, "acme/shop/api", kToken), untrusted, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto cloned = git({"clone", c.url, checkouts_.file(c.name)}, c.environment);
    // 128 is the status git exits with on a fatal error.
    EXPECT_EQ(cloned.exitCode, 128) << cloned.stderrText;
    EXPECT_THAT(cloned.stderrText, HasSubstr(c.message));
    // The steady clock does not jump when the system time is set, so the measured span is real
    // waiting time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  // The wrong-token case puts this line in the log, so it can be checked once the loop has run.
  EXPECT_THAT(server_->errorLog(), HasSubstr("password doesn't match"));
}
