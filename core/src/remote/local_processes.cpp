/*
 * Answers questions about running processes by reading /proc afresh on every call; nothing is
 * cached, so two calls in a row can see different states. Small readers turn one proc file into
 * text, a stat line into fields or a socket table into inodes, and the public functions combine
 * them. A port is traced to its owners in two steps: the TCP tables give the inodes of listening
 * sockets, then the descriptors of each process are searched for links to those inodes. Option
 * searches go from a process up through its parents.
 */
#include "remote/local_processes.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace lumora::remote {

namespace {

// Reads to the end of the stream because files in /proc report a size of 0, so the length cannot
// be asked for beforehand. A process that is gone gives an empty string, just like an empty file.
std::string readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The inodes of listening sockets on the port from one of /proc/net/tcp or tcp6.
void collectListeningInodes(const std::string& table, int port, std::set<unsigned long>& inodes) {
  std::istringstream lines(readProcFile(table));
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The pairs joined by a colon hold no spaces, so each reads as one word and the inode is the
    // tenth. A row too short for that is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
    // is 8080. IPv6 rows have a longer address but the same shape.
    const auto localPort = std::strtol(local.c_str() + colon + 1, nullptr, 16);
    if (localPort == port && inode != 0) inodes.insert(inode);
  }
}

// Both tables are needed: a server on an IPv6 socket appears only in tcp6, even when that socket
// also accepts IPv4 connections.
std::set<unsigned long> listeningInodes(int port) {
  std::set<unsigned long> inodes;
  collectListeningInodes("/proc/net/tcp", port, inodes);
  collectListeningInodes("/proc/net/tcp6", port, inodes);
  return inodes;
}

}  // namespace

std::vector<std::string> processCommandLine(pid_t pid) {
  std::vector<std::string> argv;
  if (pid <= 0) return argv;
  const auto raw = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::size_t start = 0;
  // Each argument ends with a NUL, so "a\0b\0" gives two entries and no empty third. Empty
  // arguments in between are kept, because commandLineCarriesOption depends on the value standing
  // right after its option.
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

namespace {

// The fields of /proc/PID/stat after the command name, which may itself hold spaces.
std::vector<std::string> statFields(pid_t pid) {
  const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The name may also contain a closing parenthesis, so the last one marks its end. What follows
  // starts with the state (0), the parent's pid (1) and the process group (2), the indexes used
  // below.
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

}  // namespace

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks that the target exists. EPERM means that it exists
  // but belongs to someone else.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const auto fields = statFields(pid);
  // A zombie still answers the signal check, so the state decides. If stat cannot be read, the
  // result of the signal check stands.
  return fields.empty() || (fields[0] != "Z" && fields[0] != "X");
}

std::optional<pid_t> processGroupOf(pid_t pid) {
  const auto fields = statFields(pid);
  if (fields.size() < 3) return std::nullopt;
  return static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));
}

bool isSameOrDescendant(pid_t pid, pid_t ancestor) {
  // The walk ends before pid 1, so an `ancestor` of 1 never matches. The limit covers the process
  // itself and up to 31 ancestors.
  for (int depth = 0; depth < 32 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    const auto parent = parentProcess(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

std::optional<pid_t> parentProcess(pid_t pid) {
  const auto fields = statFields(pid);
  if (fields.size() < 2) return std::nullopt;
  return static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
}

bool commandLineCarriesOption(const std::vector<std::string>& argv, std::string_view option, std::string_view value) {
  const std::string joined = std::string(option) + "=" + std::string(value);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // Whole arguments are compared, so looking for "--port" with "80" does not match
    // "--port=8080".
    if (argv[i] == joined) return true;
    if (argv[i] == option && i + 1 < argv.size() && argv[i + 1] == value) return true;
  }
  return false;
}

bool processOrAncestorCarriesOption(pid_t pid, std::string_view option, std::string_view value) {
  // A bounded walk: pid namespaces and reparenting never make a cycle, but a race could.
  for (int depth = 0; depth < 32 && pid > 1; ++depth) {
    if (commandLineCarriesOption(processCommandLine(pid), option, value)) return true;
    const auto parent = parentProcess(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

namespace {

// Processes and their descriptors come and go while we look: every step takes an error
// code instead of throwing.
template <typename Visit>
void forEachEntry(const std::filesystem::path& folder, Visit visit) {
  // `visit` returns true to go on and false to stop. A folder that cannot be opened, such as the
  // descriptors of another user's process, ends the loop before the first visit.
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (!visit(it->path())) return;
  }
}

}  // namespace

std::vector<pid_t> listeningProcesses(int port) {
  std::vector<pid_t> owners;
  const auto inodes = listeningInodes(port);
  if (inodes.empty()) return owners;
  forEachEntry("/proc", [&](const std::filesystem::path& process) {
    const auto name = process.filename().string();
    // Only names made up of digits are processes; /proc also holds entries such as "net" and
    // "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return g_ascii_isdigit(c); })) {
      return true;
    }
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    forEachEntry(process / "fd", [&](const std::filesystem::path& fd) {
      std::error_code linkError;
      const auto target = std::filesystem::read_symlink(fd, linkError).string();
      unsigned long inode = 0;
      // A socket descriptor links to text like "socket:[12345]", where the number is the inode
      // from the TCP tables. Files and pipes fail the scan and are passed over.
      if (linkError || std::sscanf(target.c_str(), "socket:[%lu]", &inode) != 1) return true;
      if (inodes.count(inode) == 0) return true;
      owners.push_back(pid);
      // Stopping at the first match lists a process once even if it holds several matching
      // sockets. Processes sharing one inherited socket are each listed.
      return false;
    });
    return true;
  });
  return owners;
}

std::vector<pid_t> processesCarryingOption(std::string_view option, std::string_view value) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  forEachEntry("/proc", [&](const std::filesystem::path& process) {
    const auto name = process.filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return g_ascii_isdigit(c); })) {
      return true;
    }
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    // Another account's process may name our folder too; it is none of ours to end.
    struct stat owner {};
    if (pid == self || ::stat(process.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return true;
    // Checking for life first matters because a zombie could otherwise match through a parent that
    // carries the option.
    if (processAlive(pid) && processOrAncestorCarriesOption(pid, option, value)) found.push_back(pid);
    return true;
  });
  return found;
}

bool processGroupAlive(pid_t processGroup) {
  // Negating 1 would address every process we may signal, and 0 would address our own group, so
  // neither is accepted as a group.
  if (processGroup <= 1) return false;
  // This quick check rules out groups that no longer exist. It also succeeds for a group made up
  // only of zombies, hence the scan for a member in another state.
  if (::kill(-processGroup, 0) != 0 && errno != EPERM) return false;
  bool alive = false;
  forEachEntry("/proc", [&](const std::filesystem::path& process) {
    const auto name = process.filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return g_ascii_isdigit(c); })) {
      return true;
    }
    const auto fields = statFields(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") return true;
    if (std::strtol(fields[2].c_str(), nullptr, 10) != processGroup) return true;
    alive = true;
    return false;
  });
  return alive;
}

bool portHasListener(int port) { return !listeningInodes(port).empty(); }

}  // namespace lumora::remote
