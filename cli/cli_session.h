#pragma once

#include <memory>

#include "app/url_launcher.h"
#include "runtime/task.h"
#include "session/auth_session_service.h"

namespace lumora::cli {

// The same stores and backend as the app, so a sign-in in one is seen by the other.
runtime::Task<std::shared_ptr<session::AuthSessionService>> openSession(std::shared_ptr<app::UrlLauncher> urlLauncher);

// A restored session, or nothing (with a note on stderr) when no one is signed in.
runtime::Task<std::shared_ptr<session::AuthSessionService>> signedInSession();

}  // namespace lumora::cli
