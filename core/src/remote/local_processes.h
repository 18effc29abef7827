#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::remote {

// What /proc tells about this user's processes. Processes of other users mostly cannot be
// read; every function then answers as if it knew nothing about them.

// The arguments a process was started with; empty when it is gone or unreadable.
std::vector<std::string> processCommandLine(pid_t pid);

// Running, and not a zombie waiting to be reaped.
bool processAlive(pid_t pid);

// Some member of the process group still runs (zombies not counted).
bool processGroupAlive(pid_t processGroup);

// The process group; nothing when the process is gone.
std::optional<pid_t> processGroupOf(pid_t pid);

// Whether `ancestor` is the process itself or one of its ancestors.
bool isSameOrDescendant(pid_t pid, pid_t ancestor);

// The parent's pid; nothing when the process is gone.
std::optional<pid_t> parentProcess(pid_t pid);

// Whether `argv` carries `option` with `value`, either as two arguments or as option=value.
bool commandLineCarriesOption(const std::vector<std::string>& argv, std::string_view option, std::string_view value);

// The process, or one of its ancestors, was started with `option value`: a server's worker
// processes do not repeat their parent's arguments.
bool processOrAncestorCarriesOption(pid_t pid, std::string_view option, std::string_view value);

// This user's processes (other than this one) that were started with `option value`, or
// descend from one that was.
std::vector<pid_t> processesCarryingOption(std::string_view option, std::string_view value);

// The processes holding a listening TCP socket (IPv4 or IPv6) on this local port.
std::vector<pid_t> listeningProcesses(int port);

// Whether anything listens on the port, ours or not (a socket whose owner cannot be read
// counts as well).
bool portHasListener(int port);

}  // namespace lumora::remote
