// The application context: the window shell's built-in description of the
// application, built once at start on a large-stack thread. It carries the
// identity, the page settings, the icons, the package information, the table
// of embedded page files (empty: pages come over loopback) and the permission
// authority (every manifest plus the command table of the built-in
// capabilities). Nothing in it is read from disk at run time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_acl.hpp"
#include "platform/window_shell.hpp"

namespace orv {

// Page files embedded in the program, by path.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::map<std::string, std::vector<std::uint8_t>> files)
      : files_(std::move(files)) {}
  // The bytes of `path`, or nothing when the table holds no such file.
  std::optional<std::span<const std::uint8_t>> get(const std::string& path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::vector<std::uint8_t>> files_;
};

struct AppConfig {
  std::string product_name;  // display, package and bundle name
  std::string version;
  std::string identifier;
  std::string dev_url;       // parsed and checked when the context is built
  std::string frontend_dist;  // relative to the configuration folder
  std::vector<std::string> windows;  // declared windows: none
  std::optional<std::string> csp;    // none
  std::vector<std::string> icons;    // bundle icons, in order
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string crate_name;
  std::string authors;
  std::string description;
};

struct RgbaIcon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width*height*4, rows top to bottom
};

struct AppContext {
  AppConfig config;
  AssetTable assets;
  RgbaIcon default_window_icon;              // from the first PNG of the icon list
  std::vector<std::uint8_t> app_icon;        // the ICNS entry's bytes
  PackageInfo package;
  std::string config_dir;                    // absolute; where the configuration lived
  // Property-list entries of the executable's bundle, in order.
  std::vector<std::pair<std::string, std::string>> bundle_entries;
  std::shared_ptr<acl::PermissionAuthority> authority;
};

// The permission authority of the application's and the shell's manifests with
// `capabilities` resolved in order; "app_context_failed" names the first that does not resolve.
Result<std::shared_ptr<acl::PermissionAuthority>> app_permission_authority(
    std::span<const acl::Capability> capabilities);

// Builds the context from the (empty) asset table: fixed values and the
// built-in capabilities, whose failure to resolve is the only error.
Result<AppContext> build_app_context(AssetTable assets);

// What the window shell shows of the application: name, version, identifier
// and the default window icon.
shell::ShellIdentity app_shell_identity(const AppContext& context);

}  // namespace orv
