// Start-up benchmark: time from exec to the first drawn frame, and the proportional set
// size (PSS) of the idle window, for kestrix and for a minimal gtkmm window, measured
// alternately in one run on the same display. Prints both and their ratios.
//
// Usage: startup_bench KESTRIX MINIMAL [RUNS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Time between the first frame and the PSS reading, so that work still going on after the first
// frame can finish.
constexpr auto kIdleSettle = std::chrono::milliseconds(1500);
// A program that has not printed its marker by then gives no sample for that run.
constexpr auto kStartLimit = std::chrono::seconds(30);

// One run of one program. startMs is known when the marker arrives; pssKiB is filled in after the
// settling time and stays 0 if it cannot be read.
struct Sample {
  double startMs = 0;
  double pssKiB = 0;
};

// A program together with the state it is measured in: the same executable appears twice in main,
// with different markers. Each entry has its own home, so they do not share files there.
struct Program {
  std::string name;
  std::string path;
  std::string marker;  // printed once the first frame is drawn
  std::string home;
  std::vector<Sample> samples;
};

// Reads the kernel's summed memory map. A line "Pss: 51200 kB" gives 51200, as strtod skips blanks
// and stops at the unit. The colon keeps "Pss_Anon:" and its like from matching. Child processes
// are not counted, and an unreadable file gives 0.
double pssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr);
  }
  return 0;
}

// Runs the program once and ends it again. Its stdout and stderr share one pipe, which carries the
// marker and also supplies the text shown when no frame comes. An empty result means the run has
// no sample.
std::optional<Sample> measure(const Program& program) {
  int output[2];
  // Both pipe ends close at exec, but the copies made by dup2 do not inherit that flag, so the
  // program keeps just its stdout and stderr.
  if (pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  // Taken before fork, so the figure also holds the fork and the child's few set-up calls.
  auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Makes the child leader of its own process group, so the kill below also reaches processes it
    // has started in that group.
    setpgid(0, 0);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    setenv("HOME", program.home.c_str(), 1);
    setenv("LUMORA_TOOLBOX_LOG", "1", 1);
    execl(program.path.c_str(), program.path.c_str(), static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent.
    _exit(127);
  }
  // While the parent held this end open, read could not report the end of output after the child
  // exits.
  close(output[1]);
  std::string buffer;
  std::optional<Sample> sample;
  while (Clock::now() - started < kStartLimit) {
    pollfd fd{output[0], POLLIN, 0};
    // The 100 ms timeout lets the loop check the start limit even when the program prints nothing.
    if (poll(&fd, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(output[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // Searches all output so far, so a marker split over two reads, such as "first-" and "frame",
    // is still found.
    if (buffer.find(program.marker) != std::string::npos) {
      sample = Sample{std::chrono::duration<double, std::milli>(Clock::now() - started).count(), 0};
      break;
    }
  }
  if (sample) {
    // Keep draining the output while the window settles, so the child never blocks on it.
    auto settleUntil = Clock::now() + kIdleSettle;
    while (Clock::now() < settleUntil) {
      pollfd fd{output[0], POLLIN, 0};
      if (poll(&fd, 1, 50) > 0) {
        char chunk[4096];
        if (read(output[0], chunk, sizeof chunk) <= 0) break;
      }
    }
    // Has to precede the kill: the figures under /proc belong to the living process.
    sample->pssKiB = pssOf(pid);
  } else {
    std::fprintf(stderr, "%s: no first frame; output:\n%s\n", program.name.c_str(), buffer.c_str());
  }
  // The negative number addresses the whole group. Waiting afterwards reaps the child, so this run
  // has exited before the next one starts.
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(output[0]);
  return sample;
}

// Sorts its own copy. {5, 1, 3} gives 3 and {1, 2, 3, 10} gives 2.5. The list must not be empty,
// which main checks first.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string makeHome() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/kestrix-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KESTRIX MINIMAL [RUNS]\n", argv[0]);
    return 2;
  }
  // Zero, a negative number or text that is no number becomes one run.
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  Program kestrix{"kestrix", argv[1], "[main] First frame drawn", makeHome(), {}};
  // Signed out: the start-up ends on the sign-in screen.
  Program signIn{"kestrix sign-in screen", argv[1], "[main] Screen / drawn", makeHome(), {}};
  // The marker has to match the line that startup_minimal.cpp prints.
  Program minimal{"minimal gtkmm window", argv[2], "first-frame", makeHome(), {}};

  // One warm-up each (page cache, font cache), then rotate so drift hits all alike.
  std::vector<Program*> order{&kestrix, &signIn, &minimal};
  for (Program* program : order) measure(*program);
  for (int i = 0; i < runs; ++i) {
    for (Program* program : order) {
      if (auto sample = measure(*program)) program->samples.push_back(*sample);
    }
    // The order goes from 1 2 3 to 2 3 1 and then 3 1 2, so after three rounds each program has
    // run once in each position.
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
  // The homes last until here, so the measured runs find what the warm-up left in them.
  for (Program* program : order) std::filesystem::remove_all(program->home);
  // A failed run merely leaves its program with one sample fewer, but median cannot work on none
  // at all.
  if (kestrix.samples.empty() || signIn.samples.empty() || minimal.samples.empty()) return 1;

  auto startOf = [](const Program& p) {
    std::vector<double> v;
    for (const auto& s : p.samples) v.push_back(s.startMs);
    return median(v);
  };
  auto pssOfProgram = [](const Program& p) {
    std::vector<double> v;
    for (const auto& s : p.samples) v.push_back(s.pssKiB);
    return median(v);
  };
  double kestrixStart = startOf(kestrix);
  double minimalStart = startOf(minimal);
  double kestrixPss = pssOfProgram(kestrix);
  double minimalPss = pssOfProgram(minimal);
  std::printf("runs: %zu each (medians), idle settle %lld ms\n", kestrix.samples.size(),
              static_cast<long long>(kIdleSettle.count()));
  std::printf("start to first frame: kestrix %.1f ms, minimal gtkmm window %.1f ms\n", kestrixStart, minimalStart);
  std::printf("idle PSS: kestrix %.1f MiB, minimal gtkmm window %.1f MiB\n", kestrixPss / 1024, minimalPss / 1024);
  // The targets are printed and not enforced: the exit code is 0 whatever the ratios are. 260 ms
  // against 200 ms prints 1.30.
  std::printf("start ratio: %.2f (target <= 1.30)\n", kestrixStart / minimalStart);
  std::printf("PSS ratio: %.2f (target <= 1.50)\n", kestrixPss / minimalPss);
  const double signInStart = startOf(signIn);
  const double signInPss = pssOfProgram(signIn);
  std::printf("sign-in screen (signed out): start to its first frame %.1f ms, idle PSS %.1f MiB\n", signInStart,
              signInPss / 1024);
  std::printf("sign-in screen start ratio: %.2f (target <= 1.30)\n", signInStart / minimalStart);
  std::printf("sign-in screen PSS ratio: %.2f (target <= 1.50)\n", signInPss / minimalPss);
  return 0;
}
