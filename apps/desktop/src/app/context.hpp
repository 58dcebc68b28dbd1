#pragma once
// The application's built-in configuration: everything the shell needs
// before any window exists. Nothing in it comes from disk or the user.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/capabilities.hpp"
#include "json/value.hpp"
#include "shell/app_identity.hpp"
#include "shell/asset_table.hpp"

namespace lumenarch::app {

struct SecuritySettings {
  // No content-security policy, in release and development builds alike.
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool asset_protocol = false;
  Scope asset_scope;  // widened at run time by setup
};

struct BuildSettings {
  std::string dev_url;        // where a development build loads its pages
  std::string frontend_dist;  // the build folder the release embeds
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;
};

struct PackageInfo {
  std::string product_name;
  base::SemVer version;
  std::string description;
  std::string program_name;
};

struct Context {
  shell::AppIdentity identity;
  std::vector<shell::WindowConfig> windows;
  SecuritySettings security;
  BuildSettings build;
  PackagingSettings packaging;
  // Facility name to its settings, as the facility reads them.
  std::map<std::string, json::Value> plugins;
  PackageInfo package;
  // For every window that sets no icon of its own.
  shell::WindowIcon default_window_icon;
  shell::AssetTable assets;
  CapabilityTable capabilities;
  // Facility name to its scope; no operation has one of its own.
  std::map<std::string, Scope> global_scopes;

  // Whether pages come from the development server rather than `assets`.
  bool development_frontend = false;

  const shell::WindowConfig& main_window() const { return windows.front(); }
};

// Every value a constant of the build (the updater's endpoint and key too;
// a test run may replace those from the environment).
Context generated_context(shell::AssetTable assets);

// The updater's endpoint and public key, empty when the build has none,
// and the largest package it downloads.
struct UpdaterBuildConfig {
  std::string endpoint;
  std::string pubkey;
  std::uint64_t max_package_bytes = 0;
};
UpdaterBuildConfig updater_build_config();

// Builds the configuration on its own thread with an 8 MiB stack and waits
// for it. Ends the process: with status 101 when the build fails on that
// thread, and with a fatal message when the thread cannot be created.
Context build_context_on_config_thread(shell::AssetTable assets);

}  // namespace lumenarch::app
