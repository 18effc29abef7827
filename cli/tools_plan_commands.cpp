/*
 * Shows which steps installing or removing a tool would take, without running them. planCommand
 * checks the key, gets the plan from one of the service's two preview methods and hands it to
 * printPlan for text or planJson for --json. Both keep the order of the plan.
 */
#include <iostream>
#include <memory>
#include <string>

#include "cli_app.h"
#include "runtime/preference_store.h"
#include "tools/install_plan.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"

namespace lumora::cli {

namespace {

// Where a step runs, in words: people must see what would run as root before it runs.
std::string runsAs(const tools::InstallStep& step) {
  // Tested before privileged, because this routine works partly as root and partly as the user, so
  // neither of the short answers below would be right for it.
  if (step.ensuresLinuxbrew) {
    return "built-in Homebrew routine: installs build-essential, procps, curl, file and git with apt and prepares "
           "/home/linuxbrew as root (sudo or pkexec) when Homebrew is missing, then installs Homebrew as the user";
  }
  return step.privileged ? "root, through sudo or pkexec" : "the user";
}

void printPlan(const std::string& key, bool uninstall, const tools::InstallPlan& plan) {
  const char* action = uninstall ? "Uninstall" : "Install";
  // A plan without steps is an answer, not an error: planCommand still returns 0.
  if (plan.empty()) {
    std::cout << action << " plan for " << key << ": no steps are defined.\n";
    return;
  }
  std::cout << action << " plan for " << key << ": " << plan.size() << (plan.size() == 1 ? " step" : " steps")
            << ". Nothing has been run.\n";
  for (size_t i = 0; i < plan.size(); ++i) {
    const auto& step = plan[i];
    std::cout << "\nStep " << i + 1 << " of " << plan.size() << ": " << step.label << "\n";
    std::cout << "Runs as: " << runsAs(step) << "\n";
    // The routine is described by runsAs alone, so no script block follows. The JSON form has no
    // such exception and writes the script field for each step.
    if (step.ensuresLinuxbrew) continue;
    std::cout << "----- script -----\n" << step.script;
    // Puts the end marker on a line of its own without adding a blank line to scripts that already
    // end in one. The empty() test must come first, since back() on an empty string is undefined.
    if (!step.script.empty() && step.script.back() != '\n') std::cout << "\n";
    std::cout << "----- end of script -----\n";
  }
}

// An empty plan gives an empty "steps" array, so the key is present in every result.
nlohmann::ordered_json planJson(const std::string& key, bool uninstall, const tools::InstallPlan& plan) {
  nlohmann::ordered_json out;
  out["key"] = key;
  out["action"] = uninstall ? "uninstall" : "install";
  out["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : plan) {
    nlohmann::ordered_json entry;
    entry["label"] = step.label;
    entry["privileged"] = step.privileged;
    entry["ensuresLinuxbrew"] = step.ensuresLinuxbrew;
    entry["script"] = step.script;
    out["steps"].push_back(std::move(entry));
  }
  return out;
}

runtime::Task<int> planCommand(Arguments args) {
  bool uninstall = args.takeFlag("--uninstall");
  bool json = args.takeFlag("--json");
  auto key = args.takePositional();
  args.expectEmpty();
  if (!key) throw UsageError("a tool key is required");
  // Refuses the key before it reaches the service. Only its form is tested here; it is not looked
  // up in the catalogue.
  if (!tools::isSafeScriptName(*key)) throw UsageError("not a tool key: " + *key);

  auto service = workspace::makeDeveloperWorkspaceService(std::make_shared<runtime::PreferenceStore>());
  tools::InstallPlan plan;
  if (uninstall) {
    plan = service->previewUninstallationSteps(*key);
  } else {
    std::string toolKey = *key;  // a moved local: g++ 12 may destroy a copied argument twice
    plan = co_await service->previewInstallationSteps(std::move(toolKey));
  }
  if (json) {
    printJson(planJson(*key, uninstall, plan));
  } else {
    printPlan(*key, uninstall, plan);
  }
  co_return 0;
}

const CommandRegistrar planRegistrar({"tools plan", "KEY [--uninstall] [--json]",
                                      "Print the steps installing (or removing) a tool would run, with every script; "
                                      "runs nothing",
                                      planCommand});

}  // namespace

}  // namespace lumora::cli
