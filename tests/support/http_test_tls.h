#pragma once

#include <gio/gio.h>

#include <string>

#include "runtime/glib_ptr.h"

namespace lumora::test {

// A self-signed certificate for 127.0.0.1 and localhost (valid 2000-2100) with its
// private key, for HTTPS and WSS stand-ins. Test material only: trust it nowhere else.
const char* testCertificatePem();
runtime::GObjectPtr<GTlsCertificate> testServerCertificate();

// A certificate database trusting only the test certificate; the PEM is written to
// `pemPath` because GLib reads anchors from a file.
runtime::GObjectPtr<GTlsDatabase> testTrustDatabase(const std::string& pemPath);

}  // namespace lumora::test
