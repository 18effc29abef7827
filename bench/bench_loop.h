#pragma once

// What every benchmark helper shares: run the loop until SIGTERM or SIGINT, after telling
// the driving script it is ready, and read a port from an argument.

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace lumora::bench {

inline gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

inline void runLoop() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, &quitLoop, loop);
  g_unix_signal_add(SIGINT, &quitLoop, loop);
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

inline std::uint16_t portArgument(const char* text) { return static_cast<std::uint16_t>(std::atoi(text)); }

}  // namespace lumora::bench
