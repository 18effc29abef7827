/*
 * These tests pin down how addresses are built from compiled-in settings: which values count as
 * missing, how trailing slashes are treated, and when a host name is swapped for another. Each
 * test replaces a setting with a scoped override object, calls the link or URL function, and
 * compares the resulting text. The override must stay alive while that function runs, since the
 * setting is looked up during the call. The later tests pass their input directly and cover the
 * choice between the compiled backend URL and the workspace one, then the replacement of old
 * GitLab hosts.
 */
#include "app/platform_links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/build_settings.h"
#include "workspace/gitlab_public_config.h"

using namespace lumora::app;

TEST(BuildSettings, RequiredAndOptionalReadingRules) {
  {
    // The raw reader turns a value of nothing but spaces into an empty string, and the strict
    // reader then reports the same key as not configured.
    ScopedSettingOverride blank("HOMEPAGE_BASE_URL", "   ");
    EXPECT_EQ(readCompileTimeEnv("HOMEPAGE_BASE_URL"), "");
    try {
      requireEnvUrl("HOMEPAGE_BASE_URL");
      // FAIL leaves the whole test function, so nothing after it runs if the exception doesn't
      // come.
      FAIL() << "expected a state error";
    } catch (const SettingStateError& e) {
      EXPECT_STREQ(e.what(), "Required env HOMEPAGE_BASE_URL is not configured.");
    }
  }
  {
    // The word not-configured counts as a missing value even with spaces around it, so building
    // the frontend URL throws instead of using the word as an address.
    ScopedSettingOverride sentinel("CUSTOMER_FRONTEND_URL", " not-configured ");
    EXPECT_THROW(PlatformFrontendUrl::baseUrl(), SettingStateError);
  }
  EXPECT_EQ(readCompileTimeEnv("NO_SUCH_KEY"), "");

  // A value with real content keeps its outer spaces in readCompileTimeEnv; the require and
  // optional readers do the trimming. Code that calls the raw reader must therefore trim for
  // itself.
  ScopedSettingOverride untrimmed("GIT_API_BASE_URL", " https://git.example/api/v4/ ");
  EXPECT_EQ(readCompileTimeEnv("GIT_API_BASE_URL"), " https://git.example/api/v4/ ");
  EXPECT_EQ(requireEnvString("GIT_API_BASE_URL"), "https://git.example/api/v4/");

  struct IntCase {
    const char* value;
    std::optional<long long> expected;
  };
  // The whole trimmed text has to be an integer: " 8080 " gives 8080, while "30x5" and "3005.0"
  // are refused rather than cut to 30 or 3005. The sign is accepted and there is no port range
  // check, so -1 comes back as is.
  for (const IntCase& c : {IntCase{"3005", 3005}, IntCase{" 8080 ", 8080}, IntCase{"30x5", std::nullopt},
                           IntCase{"3005.0", std::nullopt}, IntCase{"-1", -1}}) {
    ScopedSettingOverride port("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT", c.value);
    if (c.expected) {
      EXPECT_EQ(requireEnvInt("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT"), *c.expected) << c.value;
    } else {
      try {
        requireEnvInt("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT");
        // ADD_FAILURE records the problem and lets the loop go on to the remaining values, unlike
        // FAIL.
        ADD_FAILURE() << "expected failure for " << c.value;
      } catch (const SettingStateError& e) {
        EXPECT_STREQ(e.what(), "Required env REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT must be an integer.");
      }
    }
  }

  // For an optional setting, empty, blank and not-configured all mean absent, and none of them
  // throws.
  for (const char* absent : {"", "  ", "not-configured"}) {
    ScopedSettingOverride vsix("CORVANE_PLATFORM_VSCODE_VSIX_URL", absent);
    EXPECT_EQ(optionalEnvString("CORVANE_PLATFORM_VSCODE_VSIX_URL"), std::nullopt);
  }
  ScopedSettingOverride vsix("CORVANE_PLATFORM_VSCODE_VSIX_URL", " https://x.example/a.vsix ");
  EXPECT_EQ(optionalEnvString("CORVANE_PLATFORM_VSCODE_VSIX_URL"), "https://x.example/a.vsix");
}

TEST(HomepageLinks, OneTrailingSlashRemovedAndLocaleSegments) {
  {
    ScopedSettingOverride base("HOMEPAGE_BASE_URL", "https://home.example/");
    EXPECT_EQ(platformLocalClientVersionManifestUri(), "https://home.example/local-client-version.json");
    EXPECT_EQ(platformCvCliVersionManifestUri(), "https://home.example/cv-cli-version.json");
    EXPECT_EQ(platformVscodePluginVersionManifestUri(), "https://home.example/vscode-plugin-version.json");
  }
  ScopedSettingOverride base("HOMEPAGE_BASE_URL", "https://home.example//");
  EXPECT_EQ(platformLocalClientVersionManifestUri(), "https://home.example//local-client-version.json");

  struct Case {
    const char* locale;
    const char* segment;
  };
  ScopedSettingOverride plain("HOMEPAGE_BASE_URL", "https://home.example");
  // The language part decides, whatever its case and whether "_" or "-" follows: "de-AT.UTF-8" and
  // "DE" both give "de". The other locales listed, including French, Polish and the empty string,
  // fall back to the "en" pages.
  for (const Case& c : {Case{"de_CH", "de"}, Case{"de-AT.UTF-8", "de"}, Case{"DE", "de"}, Case{"fr", "en"},
                        Case{"en_US", "en"}, Case{"pl_PL", "en"}, Case{"", "en"}}) {
    EXPECT_EQ(platformSupportUrl(c.locale), std::string("https://home.example/") + c.segment + "/support/") << c.locale;
    EXPECT_EQ(platformDocsUrl(c.locale), std::string("https://home.example/") + c.segment + "/docs/");
    EXPECT_EQ(platformSetupAppUrl(c.locale), std::string("https://home.example/") + c.segment + "/downloads/");
  }
}

TEST(FrontendLinks, PagesOfTheWebApplication) {
  ScopedSettingOverride base("CUSTOMER_FRONTEND_URL", "https://app.example/");
  // The base URI keeps its trailing slash as configured, while the page addresses below are joined
  // with a single slash.
  EXPECT_EQ(PlatformFrontendUrl::baseUri(), "https://app.example/");
  EXPECT_EQ(PlatformFrontendUrl::projectsCreateUri(), "https://app.example/projects/new/wizard");
  EXPECT_EQ(PlatformFrontendUrl::settingsUri(), "https://app.example/settings");
  EXPECT_EQ(PlatformFrontendUrl::wikiUri(), "https://app.example/wiki");
  // The project id is trimmed, tabs included, before it goes into the path.
  EXPECT_EQ(PlatformFrontendUrl::projectEditUri("  p-42 \t"), "https://app.example/projects/p-42/edit");
}

TEST(WorkspaceBackendUrl, NormalisesLocalhostOnly) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The match is on the complete host name, ignoring case, so localhost.example.com stays as it
  // is. Port, path and a final slash survive the replacement, and outer spaces go. Text that
  // doesn't parse as a URL comes back unchanged instead of failing.
  for (const Case& c : {
           Case{"http://localhost:8080/api/v1", "http://127.0.0.1:8080/api/v1"},
           Case{"  http://localhost  ", "http://127.0.0.1"},
           Case{"http://LOCALHOST:8080/api", "http://127.0.0.1:8080/api"},
           Case{"https://LocalHost/", "https://127.0.0.1/"},
           Case{"http://localhost.example.com/api", "http://localhost.example.com/api"},
           Case{"https://api.example/x/", "https://api.example/x/"},
           Case{"not a url", "not a url"},
       }) {
    EXPECT_EQ(WorkspaceBackendUrl::normalizeBackendBaseUrl(c.input), c.expected) << c.input;
  }
}

TEST(WorkspaceBackendUrl, ResolveChoosesBetweenCompiledAndContextUrl) {
  const std::string compiled = "http://localhost:9000";
  // The compiled URL goes through the same localhost replacement, which is why the fallback
  // differs from the input.
  const std::string base = "http://127.0.0.1:9000";
  struct Case {
    std::optional<std::string> context;
    bool workspace;
    std::string expected;
  };
  // Taking the first entry needs a non-empty list of legacy hosts.
  const auto legacy = legacyBackendHosts().front();
  std::string upperLegacy = legacy;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& ch : upperLegacy) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const Case& c : {
           Case{"https://ws.example/api", false, base},
           Case{std::nullopt, true, base},
           Case{"   ", true, base},
           Case{"https://" + legacy + "/api", true, base},
           Case{"https://" + upperLegacy + "/api", true, base},
           Case{" https://ws.example/api ", true, "https://ws.example/api"},
           Case{"http://localhost:7000/b", true, "http://127.0.0.1:7000/b"},
       }) {
    EXPECT_EQ(WorkspaceBackendUrl::resolve(compiled, c.context, c.workspace), c.expected)
        << c.context.value_or("<absent>") << " workspace=" << c.workspace;
  }
}

TEST(GitlabHosts, LegacyHostIsReplacedAndSlashesGo) {
  const auto legacy = legacyGitlabHosts().front();
  const auto canonical = canonicalGitlabHost();
  EXPECT_EQ(canonicalGitlabHostOf(" " + legacy + " "), canonical);
  // A host that isn't a legacy one is trimmed but keeps its upper-case letters.
  EXPECT_EQ(canonicalGitlabHostOf(" Git.Other.Example "), "Git.Other.Example");

  // Only the host changes; the port and group path stay. All trailing slashes go here, unlike the
  // homepage base, which loses one. Input made of slashes alone ends up empty, and a value without
  // a scheme is still stripped.
  EXPECT_EQ(canonicalizeGitlabWebOrigin("https://" + legacy + ":8443/group/sub///"),
            "https://" + canonical + ":8443/group/sub");
  EXPECT_EQ(canonicalizeGitlabWebOrigin("https://git.other.example/a//"), "https://git.other.example/a");
  EXPECT_EQ(canonicalizeGitlabWebOrigin(" /// "), "");
  EXPECT_EQ(canonicalizeGitlabWebOrigin("no-host/"), "no-host");

  // The web origin is derived from the API address by dropping its /api/v4 ending, after the host
  // has been replaced and the final slash removed.
  ScopedSettingOverride api("GIT_API_BASE_URL", "https://" + legacy + "/api/v4/");
  auto config = lumora::workspace::GitlabPublicConfig::fromEnv();
  EXPECT_EQ(config.apiBaseUrl, "https://" + canonical + "/api/v4");
  EXPECT_EQ(config.webOrigin, "https://" + canonical);

  // This second override hides the first, which is still alive, and the config has to be built
  // again to see it. Without an /api/v4 ending, the web origin equals the API base.
  ScopedSettingOverride other("GIT_API_BASE_URL", "https://git.other.example/gitlab");
  config = lumora::workspace::GitlabPublicConfig::fromEnv();
  EXPECT_EQ(config.apiBaseUrl, "https://git.other.example/gitlab");
  EXPECT_EQ(config.webOrigin, "https://git.other.example/gitlab");
}
