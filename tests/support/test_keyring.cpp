#include "support/test_keyring.h"

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace lumora::test {

using runtime::GCharPtr;
using runtime::GObjectPtr;

namespace {

template <typename Ready>
bool waitFor(Ready ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// The daemons end with the test process, however it ends: a shared keyring is never
// destroyed, and a daemon left behind would keep the test runner's output pipe open.
void dieWithParent(gpointer /*data*/) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

GObjectPtr<GSubprocessLauncher> daemonLauncher(GSubprocessFlags extra = G_SUBPROCESS_FLAGS_NONE) {
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE | extra)));
  g_subprocess_launcher_set_child_setup(launcher.get(), dieWithParent, nullptr, nullptr);
  return launcher;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  GCharPtr daemon(g_find_program_in_path("dbus-daemon"));
  if (!daemon) return;
  const std::string socket = dir_.file("bus");
  std::ofstream(dir_.file("bus.conf"))
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << socket
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
         "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  const std::string configArg = "--config-file=" + dir_.file("bus.conf");
  auto launcher = daemonLauncher();
  daemon_.reset(g_subprocess_launcher_spawn(launcher.get(), nullptr, daemon.get(), "--nofork", "--nopidfile",
                                            configArg.c_str(), nullptr));
  if (!daemon_ || !waitFor([&] { return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); })) return;
  address_ = "unix:path=" + socket;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The shared session connection would end this process when its bus goes away.
  if (!address_.empty()) {
    if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
  }
  if (daemon_) {
    g_subprocess_force_exit(daemon_.get());
    g_subprocess_wait(daemon_.get(), nullptr, nullptr);
  }
}

bool sessionBusNameHasOwner(const char* name) {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

TestKeyring::TestKeyring() {
  GCharPtr keyringDaemon(g_find_program_in_path("gnome-keyring-daemon"));
  if (!keyringDaemon) {
    error_ = "gnome-keyring-daemon is not installed (scripts/deps.sh installs it)";
    return;
  }
  if (!bus_.running()) {
    error_ = "cannot start a private dbus-daemon";
    return;
  }
  auto launcher = daemonLauncher(G_SUBPROCESS_FLAGS_STDIN_PIPE);
  g_subprocess_launcher_setenv(launcher.get(), "HOME", home_.path().c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "XDG_DATA_HOME", home_.file("data").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "XDG_RUNTIME_DIR", home_.path().c_str(), TRUE);
  GError* error = nullptr;
  // --unlock reads the password of a fresh login keyring from standard input.
  daemon_.reset(g_subprocess_launcher_spawn(launcher.get(), &error, keyringDaemon.get(), "--foreground", "--unlock",
                                            "--components=secrets", nullptr));
  if (!daemon_) {
    error_ = std::string("cannot start gnome-keyring-daemon: ") + error->message;
    g_error_free(error);
    return;
  }
  GOutputStream* input = g_subprocess_get_stdin_pipe(daemon_.get());
  g_output_stream_write_all(input, "test-password", 13, nullptr, nullptr, nullptr);
  g_output_stream_close(input, nullptr, nullptr);
  running_ = waitFor([] { return sessionBusNameHasOwner("org.freedesktop.secrets"); });
  if (!running_) error_ = "the keyring daemon did not take the Secret Service name";
}

TestKeyring::~TestKeyring() {
  if (daemon_) {
    g_subprocess_force_exit(daemon_.get());
    g_subprocess_wait(daemon_.get(), nullptr, nullptr);
  }
}

TestKeyring& TestKeyring::shared() {
  // Never destroyed: libsecret may still talk to it while the process ends.
  static auto* keyring = new TestKeyring();
  return *keyring;
}

}  // namespace lumora::test
