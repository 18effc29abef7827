#pragma once

#include <gio/gio.h>

#include <string>

#include "runtime/glib_ptr.h"
#include "support/temp_dir.h"

namespace lumora::test {

// A session bus of our own that activates nothing, made the process's session bus for
// the life of the object.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  ~PrivateSessionBus();

  bool running() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  runtime::GObjectPtr<GSubprocess> daemon_;
  std::string address_;
};

// A real Secret Service: the desktop keyring daemon on a private session bus, with a fresh
// login keyring unlocked by a password (so nothing ever prompts). libsecret keeps its
// connection to the service for the life of the process, so a process starts at most one
// (`shared()`), and that one lives until the process ends.
class TestKeyring {
 public:
  // Starts the keyring; `error()` says why when `running()` is false.
  TestKeyring();
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;
  ~TestKeyring();

  static TestKeyring& shared();

  bool running() const { return running_; }
  const std::string& error() const { return error_; }

 private:
  PrivateSessionBus bus_;
  TempDir home_;
  runtime::GObjectPtr<GSubprocess> daemon_;
  bool running_ = false;
  std::string error_;
};

// Whether a peer owns the name on the process's session bus.
bool sessionBusNameHasOwner(const char* name);

}  // namespace lumora::test
