/*
 * Puts together a small working platform on one machine: a Git server, a gateway and a backend,
 * filled with a sample account and its repositories. The constructor does all the wiring, and its
 * order matters, because the Git token from the settings goes into both the Git server and the
 * backend, and the backend's callbacks point at the gateway. Settings, state, repositories and
 * keys stay in the data folder, so a later start picks them up again. Saved state is imported over
 * the sample account, and only then are changes written back. A last handler on the backend serves
 * the version manifests, the downloads and plain pages.
 */
#include "local_platform.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "runtime/atomic_file.h"
#include "runtime/crypto.h"
#include "runtime/glib_ptr.h"
#include "runtime/json.h"

namespace lumora::localplatform {

using runtime::HttpServerRequest;
using runtime::HttpServerResponse;
using runtime::Json;

namespace {

// The same value goes into the manifest inside the package, the served file name and the plugin
// manifest, so the three agree for a package made with it.
constexpr const char* kExtensionVersion = "1.0.0";
// Letters and digits only, so a token or password made from these needs no escaping in a URL, in
// JSON or in HTML.
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// No value means the file could not be opened; an empty file gives an empty string instead. Binary
// mode keeps the bytes unchanged, which matters because packages read here are hashed and served.
std::optional<std::string> readFileIfExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A JSON object kept in the data folder; a missing file is an empty object, a damaged one
// stops the start with its path rather than being overwritten.
Json readJsonObject(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) return Json::object();
  auto parsed = runtime::tryParse(*text);
  // Valid JSON of another kind, such as an array, counts as damaged too, since the callers look up
  // keys by name.
  if (!parsed || !parsed->is_object()) throw std::runtime_error(path + " is damaged; move it away to start afresh.");
  return *parsed;
}

std::string escapeHtml(const std::string& text) {
  // GLib returns a newly allocated string; the holder frees it after the return value has been
  // copied from it.
  runtime::GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// The title is escaped here but the body is inserted as it is, so callers must escape any outside
// text they put into it.
HttpServerResponse page(const std::string& title, const std::string& body) {
  return HttpServerResponse::text(
      200,
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escapeHtml(title) +
          "</title></head><body style=\"font-family:system-ui,sans-serif;margin:48px\"><h1>" + escapeHtml(title) +
          "</h1>" + body + "</body></html>",
      "text/html; charset=utf-8");
}

}  // namespace

LocalPlatform::LocalPlatform(LocalPlatformOptions options) : options_(std::move(options)) {
  if (options_.dataDirectory.empty()) throw std::invalid_argument("the local platform needs a data folder");
  std::filesystem::create_directories(options_.dataDirectory);
  // Replaces whatever permissions the folder had with owner-only access, before loadSettings()
  // writes the token and the password into it.
  std::filesystem::permissions(options_.dataDirectory, std::filesystem::perms::owner_all);
  // Must come before the Git server is made, because it fills gitToken_.
  loadSettings();

  GitServer::Options gitOptions;
  // A named folder makes the server keep its repositories and CA between runs; an empty name would
  // give a temporary one that goes with the server.
  gitOptions.dataDirectory = options_.dataDirectory + "/git";
  gitOptions.port = options_.gitPort;
  // About ten years instead of the default three days, since the CA in this folder is used again
  // on later starts.
  gitOptions.certificateDays = 3650;
  git_ = std::make_unique<GitServer>(gitToken_, gitOptions);
  seedRepositories();
  makeExtensionPackage();

  Gateway::Options gatewayOptions;
  gatewayOptions.frontPort = options_.gatewayPort;
  // Made before the backend is set up, which needs the gateway's URL and a pointer to it.
  gateway_ = std::make_unique<Gateway>(gatewayOptions);

  backend_ = std::make_unique<PlatformBackend>(options_.backendPort);
  auto& backend = *backend_;
  backend.record = false;
  backend.identity.signInPage = true;
  // Reads the file again because loadSettings() keeps only the token in a member. The password is
  // there by now, as loadSettings() has either found, replaced or made it.
  backend.identity.accountPassword =
      readJsonObject(options_.dataDirectory + "/settings.json").value("demoPassword", "");
  seedSampleAccount(backend, git_->origin(), gitlabApiUrl());
  // The same token the Git server takes as its password, so a token handed out by the backend also
  // opens a clone.
  backend.gitlab.token = gitToken_;
  backend.gitlab.apiTokens[gitToken_] = {};
  // The app may ask for the token again whenever it lost its copy: hand out the same one.
  backend.gitlab.alwaysHandOutToken = true;
  backend.computers.publicOrigin = gateway_->frontUrl();
  // Captures a plain pointer that does not keep the gateway alive, so gateway_ must stay in place
  // for as long as the backend can call this.
  backend.computers.onRegistered = [gateway = gateway_.get()](const std::string& id, const std::string& token) {
    gateway->allowComputer(id, token);
  };
  gateway_->mountOn(backend.server());
  // Comes after the sample account is seeded, which would otherwise overwrite the imported state,
  // and before the save hook is set, so that the import itself cannot trigger a save.
  loadState();
  backend.onStateChanged = [this] { saveState(); };
  installHomepage();
}

LocalPlatform::~LocalPlatform() = default;

void LocalPlatform::loadSettings() {
  const std::string path = options_.dataDirectory + "/settings.json";
  Json settings = readJsonObject(path);
  bool changed = false;
  // A value that is not a string is replaced like a missing one. The stored token is used again on
  // later starts, so clients that kept it still get in.
  if (!settings.contains("gitToken") || !settings["gitToken"].is_string()) {
    settings["gitToken"] = "glpat-" + runtime::randomString(24, kTokenAlphabet);
    changed = true;
  }
  // A password from the options wins and is stored, so a later start without the option goes on
  // using it. The file is rewritten even when the password is the same.
  if (!options_.demoPassword.empty()) {
    settings["demoPassword"] = options_.demoPassword;
    changed = true;
  } else if (!settings.contains("demoPassword") || !settings["demoPassword"].is_string()) {
    // Made on the first start and kept: no password is built in.
    settings["demoPassword"] = runtime::randomString(12, kTokenAlphabet);
    changed = true;
  }
  // Writes back the whole object that was read, so other keys in the file survive.
  if (changed) runtime::writeFileAtomically(path, settings.dump(2) + "\n");
  gitToken_ = settings["gitToken"].get<std::string>();
}

void LocalPlatform::loadState() {
  const Json state = readJsonObject(options_.dataDirectory + "/state.json");
  // On a first start there is no file and the object is empty, so the sample account stays as it
  // was seeded.
  if (!state.empty()) backend_->importState(state);
}

void LocalPlatform::saveState() const {
  // Writes the complete state on each change, not a difference. It needs backend_, so it must not
  // be called before the backend exists.
  runtime::writeFileAtomically(options_.dataDirectory + "/state.json", backend_->exportState().dump() + "\n");
}

void LocalPlatform::seedRepositories() {
  for (const auto& [path, files] : sampleRepositories()) {
    // Only missing repositories are made, so commits added to an existing one survive a restart.
    // For the same reason, editing a sample's files does not change a repository that is already
    // there.
    if (!git_->hasRepository(path)) git_->createRepository(path, files);
  }
}

// A minimal editor extension with the platform's id, so installing the extension through the
// app works end to end. Made once with Python's zip support (Python is on every machine the
// app runs on); the manifest announces its digest.
void LocalPlatform::makeExtensionPackage() const {
  const std::string path = extensionPackagePath();
  std::error_code ignored;
  // A package made earlier is kept, so its bytes and digest stay the same between starts. With the
  // error code, a failed check reads as "not there" instead of throwing.
  if (std::filesystem::exists(path, ignored)) return;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Written under another name in the same folder and renamed at the end, so an interrupted run
  // leaves nothing at the final path for the check above to take as complete.
  const std::string partial = path + ".partial";
  // The output path and the version arrive as sys.argv[1] and sys.argv[2] instead of being pasted
  // into the source, so no character in the path needs quoting for Python.
  const char* script = R"(import json, sys, zipfile
manifest = {"name": "corvane-platform", "publisher": "quistra", "displayName": "Corvane Platform",
            "description": "The platform's editor extension as the local platform publishes it",
            "version": sys.argv[2], "engines": {"vscode": "^1.60.0"}}
with zipfile.ZipFile(sys.argv[1], "w") as package:
    package.writestr("extension/package.json", json.dumps(manifest, indent=2))
    package.writestr("extension/README.md", "Sample extension of the local platform.\n")
)";
  // The list must end with a null pointer, and it borrows its strings, so `partial` has to live
  // until the call returns. No shell is involved.
  const gchar* argv[] = {"python3", "-c", script, partial.c_str(), kExtensionVersion, nullptr};
  gchar* errorOutput = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Blocks until Python exits. A false result means the run itself failed, for example because
  // python3 is not on the PATH; a script that ran and failed shows up only in `status`.
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                nullptr, &errorOutput, &status, &error);
  // Takes ownership at once, so the text is freed on the throwing paths as well.
  runtime::GCharPtr stderrText(errorOutput);
  if (!ran) {
    // Copied first, because the message belongs to the error that is freed next.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot make the extension package: " + message);
  }
  // `status` is a wait status, not a plain exit code; GLib decodes it and returns false for a
  // non-zero exit as well as for death by a signal.
  if (!g_spawn_check_wait_status(status, nullptr)) {
    std::filesystem::remove(partial, ignored);
    throw std::runtime_error(std::string("cannot make the extension package: ") + stderrText.get());
  }
  std::filesystem::rename(partial, path);
}

// Everything is read and hashed once, at start-up. The handler serves the same bytes the digests
// were computed from, so manifest and download agree even if a file on disk changes later.
void LocalPlatform::installHomepage() {
  Json assets = Json::array();
  std::string packageName;
  std::string packageBytes;
  // Without a package path the manifest carries an empty asset list. A path that is set but cannot
  // be read stops the start.
  if (!options_.packagePath.empty()) {
    auto bytes = readFileIfExists(options_.packagePath);
    if (!bytes) throw std::runtime_error("cannot read the package " + options_.packagePath);
    packageBytes = std::move(*bytes);
    // Only the last part of the path is published: "/tmp/out/app.deb" is served as "app.deb".
    packageName = std::filesystem::path(options_.packagePath).filename().string();
    // Platform, architecture and installer type are fixed, so the package given must be a Debian
    // one for x64.
    assets.push_back(Json{{"platform", "linux"},
                          {"arch", "x64"},
                          {"installerType", "deb"},
                          {"fileName", packageName},
                          {"url", homepageUrl() + "/downloads/" + packageName},
                          {"sha256", runtime::sha256Hex(packageBytes)},
                          {"sizeBytes", packageBytes.size()}});
  }
  std::int64_t build = 0;
  // Text that does not start with a number, or a number out of range, makes stoll throw and leaves
  // the build at 0. Parsing stops at the first other character, so "42" and "42-beta" both give
  // 42.
  try {
    build = std::stoll(options_.appBuild);
  } catch (const std::exception&) {
  }
  const Json appManifest{{"version", options_.appVersion}, {"build", build}, {"assets", assets}};
  // A small stand-in of the platform's command-line tool, so its automatic install runs the
  // whole way: manifest, download, digest check.
  static const std::string kCvCli =
      "#!/bin/sh\n"
      "# The platform's command-line tool as the local platform hands it out.\n"
      "case \"$1\" in\n"
      "  --version) echo \"lu 1.0.0-1 (local platform)\" ;;\n"
      "  *) echo \"lu: the local platform's sample of the platform CLI\" ;;\n"
      "esac\n";
  // One entry serves both architectures below, since the tool is a shell script.
  const Json cliDownload{{"url", homepageUrl() + "/downloads/lu"}, {"sha256", runtime::sha256Hex(kCvCli)}};
  const Json cvCliManifest{
      {"version", "1.0.0"}, {"build", 1}, {"downloads", {{"linux_amd64", cliDownload}, {"linux_arm64", cliDownload}}}};
  // Present by now, because the constructor runs makeExtensionPackage() before this method.
  auto extension = readFileIfExists(extensionPackagePath());
  if (!extension) throw std::runtime_error("cannot read " + extensionPackagePath());
  const std::string extensionName = std::string("corvane-platform-") + kExtensionVersion + ".vsix";
  const Json pluginManifest{{"version", kExtensionVersion},
                            {"download_url", homepageUrl() + "/downloads/" + extensionName},
                            {"sha256", runtime::sha256Hex(*extension)}};

  // The handler owns copies of the manifests and names, and the large byte strings are moved into
  // it. The digests and sizes must therefore be taken before this point, as the locals no longer
  // hold the content afterwards.
  backend_->unmatched = [this, appManifest, cvCliManifest, pluginManifest, packageName, extensionName,
                         extensionBytes = std::move(*extension), packageBytes = std::move(packageBytes)](
                            const HttpServerRequest& request) -> std::optional<HttpServerResponse> {
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    const std::string& path = request.path;
    // The exact paths have to come before the "/site/" prefix check further down, which would
    // otherwise answer them with an HTML page.
    if (path == "/site/local-client-version.json") return HttpServerResponse::json(200, appManifest);
    if (path == "/site/cv-cli-version.json") return HttpServerResponse::json(200, cvCliManifest);
    if (path == "/site/vscode-plugin-version.json") return HttpServerResponse::json(200, pluginManifest);
    // The script is a static local, so the lambda can use it without capturing it.
    if (path == "/site/downloads/lu") return HttpServerResponse::text(200, kCvCli, "application/octet-stream");
    if (path == "/site/downloads/" + extensionName) {
      return HttpServerResponse::text(200, extensionBytes, "application/vsix");
    }
    // Without the check for an empty name, a request for "/site/downloads/" alone would match when
    // there is no package and return an empty file.
    if (!packageName.empty() && path == "/site/downloads/" + packageName) {
      auto response = HttpServerResponse::text(200, packageBytes, "application/vnd.debian.binary-package");
      response.headers.set("Content-Disposition", "attachment; filename=\"" + packageName + "\"");
      return response;
    }
    // Help, docs, download and web-app pages the app links to: a page that says where the
    // link led, so following one never ends in an error.
    if (path == "/site" || path.starts_with("/site/")) {
      // The path comes from the request and page() does not escape its body, so it is escaped
      // here. The prefix test includes the slash, so "/sitemap" does not land here.
      return page("Lumora Toolbox", "<p>Local platform homepage: <code>" + escapeHtml(path) + "</code></p>");
    }
    if (path == "/app" || path.starts_with("/app/")) {
      return page("Corvane Platform",
                  "<p>The platform's web application is not part of the local platform.</p>"
                  "<p>Requested: <code>" +
                      escapeHtml(path) + "</code></p>");
    }
    if (path == "/") {
      return page("Local platform", "<ul><li>Sign-in: <code>" + escapeHtml(backendUrl()) +
                                        "/application/o/authorize/</code></li><li>Git: <code>" +
                                        escapeHtml(gitOrigin()) + "</code></li><li>Gateway: <code>" +
                                        escapeHtml(gatewayFrontUrl()) + "</code></li></ul>");
    }
    return std::nullopt;
  };
}

// ---- Sample account -------------------------------------------------------------------------

std::map<std::string, std::map<std::string, std::string>> sampleRepositories() {
  const auto readme = [](const std::string& title, const std::string& text) {
    return "# " + title + "\n\n" + text + "\n";
  };
  // These paths must match the sample account below: group "acme/shop" with repository "web" gives
  // "acme/shop/web", and a component's gitlabPath is the key itself. Rename a repository in both
  // places.
  return {
      {"acme/shop/web",
       {{"README.md", readme("Shop web", "The shop's storefront.")},
        {"package.json", "{\n  \"name\": \"shop-web\",\n  \"version\": \"1.0.0\",\n  \"private\": true\n}\n"},
        {"src/index.js", "export function greet(name) {\n  return `Hello, ${name}!`;\n}\n"}}},
      {"acme/shop/api",
       {{"README.md", readme("Shop API", "Orders and carts.")},
        {"main.go", "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"shop api\")\n}\n"}}},
      {"acme/components/payments",
       {{"README.md", readme("Payments", "A service component shared by Acme's projects.")},
        {"go.mod", "module acme.example/payments\n\ngo 1.19\n"}}},
      {"acme/packages/npm/ui-kit",
       {{"README.md", readme("UI kit", "Acme's npm package of interface parts.")},
        {"package.json", "{\n  \"name\": \"@acme/ui-kit\",\n  \"version\": \"0.3.0\"\n}\n"}}},
      {"acme/billing/service",
       {{"README.md", readme("Billing service", "Invoices and payment runs.")},
        {"app.py", "def main():\n    print(\"billing\")\n\n\nif __name__ == \"__main__\":\n    main()\n"}}},
      {"acme/archive/legacy", {{"README.md", readme("Legacy", "Kept for reference.")}}},
      {"globex/rockets/launcher",
       {{"README.md", readme("Launcher", "Globex's launch control.")},
        {"Cargo.toml", "[package]\nname = \"launcher\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"}}},
  };
}

// Replaces the account's user, organizations and workspaces outright, so call it before saved
// state is imported. The user name is copied from backend.identity, which must already hold its
// final value.
void seedSampleAccount(PlatformBackend& backend, const std::string& gitOrigin, const std::string& apiUrl) {
  auto& account = backend.account;
  account.user = Json{
      {"id", "user-1"},
      {"username", backend.identity.accountUsername},
      {"email", "ada@example.org"},
      {"name", "Ada Lovelace"},
      {"avatar_url", nullptr},
      {"gitlabUsername", backend.identity.accountUsername},
  };
  // The project counts are written by hand and have to follow the lists below: three projects for
  // org-acme, one for org-globex.
  account.organizations = {
      Json{{"id", "org-acme"},
           {"name", "Acme"},
           {"slug", "acme"},
           {"description", "Sample organization of the local platform"},
           {"role", "owner"},
           {"projectCount", 3}},
      Json{{"id", "org-globex"}, {"name", "Globex"}, {"slug", "globex"}, {"role", "member"}, {"projectCount", 1}},
  };
  // Keyed by the organization's id, not by its slug.
  account.projects["org-acme"] = {
      Json{{"id", "p-shop"},
           {"name", "Shop"},
           {"slug", "shop"},
           {"description", "Storefront and API, with a shared payments component and a UI package"},
           {"gitlabGroupPath", "acme/shop"},
           {"accessLevel", "developer"},
           {"createdAt", "2026-03-01T10:00:00Z"}},
      Json{{"id", "p-billing"},
           {"name", "Billing"},
           {"slug", "billing"},
           {"description", "Invoices and payment runs"},
           {"gitlabGroupPath", "acme/billing"},
           {"accessLevel", "maintainer"},
           {"createdAt", "2026-05-12T08:30:00Z"}},
      // No access level: the user sees the project as an owner of the organization but is no
      // member of it, so cloning asks for membership first.
      Json{{"id", "p-archive"},
           {"name", "Archive"},
           {"slug", "archive"},
           {"description", "Old projects, kept for reference"},
           {"gitlabGroupPath", "acme/archive"},
           {"createdAt", "2025-11-20T12:00:00Z"}},
  };
  account.projects["org-globex"] = {
      Json{{"id", "p-rockets"},
           {"name", "Rockets"},
           {"slug", "rockets"},
           {"description", "Launch control"},
           {"gitlabGroupPath", "globex/rockets"},
           {"accessLevel", "developer"},
           {"createdAt", "2026-09-01T09:00:00Z"}},
  };
  account.workspaces = {};
  // Builds the clone answer for one project. The group passed in repeats the project's
  // gitlabGroupPath from above and must stay equal to it.
  const auto clonePayload = [](const std::string& organization, const std::string& project, const std::string& group,
                               Json repositories) {
    return Json{{"organizationId", organization},
                {"projectId", project},
                {"gitlabGroupPath", group},
                {"repositories", std::move(repositories)}};
  };
  // Keyed by project id. Entries with source "project" give just a name within the group, while
  // components carry a full gitlabPath because they live outside "acme/shop".
  account.cloneRepositories["p-shop"] = clonePayload(
      "org-acme", "p-shop", "acme/shop",
      Json::array({Json{{"name", "web"}, {"source", "project"}}, Json{{"name", "api"}, {"source", "project"}},
                   Json{{"name", "payments"},
                        {"source", "component"},
                        {"gitlabPath", "acme/components/payments"},
                        {"componentType", "service"},
                        {"techStack", "go"},
                        {"readAccessScope", "organization"}},
                   Json{{"name", "ui-kit"},
                        {"source", "component"},
                        {"gitlabPath", "acme/packages/npm/ui-kit"},
                        {"componentType", "package"},
                        {"techStack", "npm"},
                        {"readAccessScope", "organization"}}}));
  account.cloneRepositories["p-billing"] = clonePayload(
      "org-acme", "p-billing", "acme/billing", Json::array({Json{{"name", "service"}, {"source", "project"}}}));
  // Listed although the project has no access level, so the repositories are known once membership
  // is granted.
  account.cloneRepositories["p-archive"] = clonePayload("org-acme", "p-archive", "acme/archive",
                                                        Json::array({Json{{"name", "legacy"}, {"source", "project"}}}));
  account.cloneRepositories["p-rockets"] = clonePayload(
      "org-globex", "p-rockets", "globex/rockets", Json::array({Json{{"name", "launcher"}, {"source", "project"}}}));
  backend.gitlab.webOrigin = gitOrigin;
  backend.gitlab.apiBaseUrl = apiUrl;
}

}  // namespace lumora::localplatform
