#pragma once

#include "git_server.h"

namespace lumora::test {

using GitHttpsServer = localplatform::GitServer;

}  // namespace lumora::test
