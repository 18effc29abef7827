#pragma once

#include "gateway.h"

namespace lumora::test {

using FakeGateway = localplatform::Gateway;

}  // namespace lumora::test
