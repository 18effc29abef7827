#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumora::localplatform {

// A real Git server on a loopback port: `git http-backend` as CGI behind lighttpd, over
// HTTPS with a certificate of a test CA made at start-up, and HTTP basic auth for the whole
// site (user "oauth2", password the token). Anything else gets 401, so a client without the
// token fails instead of cloning. Repositories are bare ones below a project root in a
// private temporary folder, which also holds the keys, the configuration and the logs.
//
// Everything here is synchronous and needs no main loop. lighttpd runs in a process group
// of its own and dies with the process that started it, however that ends.
class GitServer {
 public:
  // The user name git sends with the token (GitLab's convention for tokens).
  static constexpr const char* kUser = "oauth2";

  struct Options {
    // Keeps repositories, keys and logs; empty makes a private temporary folder that goes
    // with the server. A folder that already holds a CA and repositories is used as it is.
    std::string dataDirectory;
    // 0 picks a free port (and retries on another one should it be taken meanwhile).
    int port = 0;
    // How long the CA and the server certificate made here are valid.
    int certificateDays = 3;
  };

  explicit GitServer(std::string token);
  GitServer(std::string token, Options options);
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;
  ~GitServer();

  // "https://127.0.0.1:PORT", without a trailing slash.
  std::string origin() const;
  // origin() + "/" + path + ".git": the clone URL of a repository.
  std::string repositoryUrl(const std::string& path) const;
  // The PEM file of the test CA, for GIT_SSL_CAINFO.
  std::string caFile() const;
  const std::string& token() const { return token_; }
  int port() const { return port_; }

  // What a git client needs to trust the server and never prompt: GIT_SSL_CAINFO,
  // GIT_TERMINAL_PROMPT=0 and GIT_CONFIG_NOSYSTEM=1 set, askpass programs removed.
  std::map<std::string, std::optional<std::string>> clientEnvironment() const;

  // Makes the bare repository "<path>.git" (path may hold slashes: "acme/shop/api") whose
  // branch "main" holds `files` (name -> content, names may hold slashes) in one commit.
  // Throws std::runtime_error when git fails, with its output.
  void createRepository(const std::string& path, const std::map<std::string, std::string>& files);
  // A checkout of the repository at `destination`, cloned over HTTPS with the token, as a
  // user's clone gets it. Throws std::runtime_error when git fails.
  void cloneTo(const std::string& path, const std::string& destination) const;
  // One more commit on "main" that adds or replaces `files`.
  void addCommit(const std::string& path, const std::map<std::string, std::string>& files);
  // A repository with about `bytes` of random content in files of at most 4 MiB, so that
  // the transfer itself is that big (random data does not compress). On a small machine a
  // clone of it runs at about 45 MB/s over loopback, and making it takes about 3.5 s per
  // 100 MiB (hashing, mostly).
  void createLargeRepository(const std::string& path, std::size_t bytes);

  // Whether the bare repository "<path>.git" exists.
  bool hasRepository(const std::string& path) const;

  // lighttpd's error log (and what it wrote to stderr), for failure messages.
  std::string errorLog() const;
  std::string errorLogPath() const { return file("error.log"); }

 private:
  // Feeds a child's stdin piece by piece, through the function it is given.
  using StreamWriter = std::function<void(const std::function<void(const std::string&)>& write)>;

  void makeCertificates();
  void writeConfiguration();
  // Starts lighttpd on a port that was free a moment ago; false when it did not come up.
  bool start();
  void stop();
  void removeOwnDirectory();
  // Runs a command to its end; throws with its output when it fails.
  void run(const std::vector<std::string>& argv, const StreamWriter& input = nullptr) const;
  // git with a fixed identity and default branch, on the bare repository `repository`.
  std::vector<std::string> git(const std::string& repository, std::vector<std::string> args) const;
  std::string repositoryDirectory(const std::string& path) const;
  void importCommit(const std::string& path, bool onTopOfMain, const StreamWriter& files);

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  bool ownsDir_ = false;
  Options options_;
  std::string token_;
  int port_ = 0;
  pid_t server_ = 0;
};

}  // namespace lumora::localplatform
