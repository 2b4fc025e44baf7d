/*
 * Assembles the application context from values fixed in the program. The window icon is drawn in
 * memory and then repacked as ICNS bytes, the version text is parsed into numbers, and the
 * built-in capabilities are resolved against the manifests into one permission authority. A
 * version or capability that does not fit ends the build with an error instead of a partly filled
 * context. The shell identity is afterwards derived from the finished context.
 */
#include "desktop/app_context.hpp"

#include <array>
#include <filesystem>

#include "backend/core/runtime_env.hpp"
#include "desktop/shell_core_operations.hpp"
#include "desktop/window_command_permissions.hpp"
#include "update_platform/update_manifest.hpp"

namespace orv {
namespace {

// The ICNS tags `il32` and `l8mk` stand for 32x32 images, so another size here would need other
// tags in icns_from.
constexpr std::uint32_t kIconSize = 32;

// The 32x32 application mark: a ring in the accent colour on the window
// background colour, with a transparent corner margin.
std::vector<std::uint8_t> icon_pixels() {
  std::vector<std::uint8_t> px(kIconSize * kIconSize * 4);
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      // Measures from the pixel's centre, which keeps the drawing symmetric: column 0 gives -15.5
      // and column 31 gives 15.5.
      double dx = x + 0.5 - kIconSize / 2.0, dy = y + 0.5 - kIconSize / 2.0;
      double d2 = dx * dx + dy * dy;
      std::array<std::uint8_t, 4> c{0, 0, 0, 0};
      // Squared distances avoid a square root. Pixel (0,0) has 480.5, above 240.25, and stays
      // transparent. The ring test must come second because it paints over the disc: pixel (25,16)
      // has 90.5, between 49 and 121, and takes the accent colour.
      if (d2 <= 15.5 * 15.5) c = {11, 18, 32, 255};
      if (d2 <= 11.0 * 11.0 && d2 >= 7.0 * 7.0) c = {242, 153, 38, 255};
      std::uint8_t* p = &px[(y * kIconSize + x) * 4];
      for (int i = 0; i < 4; ++i) p[i] = c[i];
    }
  }
  return px;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // `s` is signed because the loop ends when it drops below zero. The value 4144 is written as 00
  // 10 30 after a leading 00.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Copies exactly four characters without a terminator, so `tag` must have at least four.
void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// An ICNS file with the 32x32 image as `il32` (per-channel run-length data,
// written as literal runs) and its 8-bit mask `l8mk`.
std::vector<std::uint8_t> icns_from(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> il32;
  const std::size_t n = kIconSize * kIconSize;
  // Colour is stored plane by plane, all red, then green, then blue; alpha goes into the mask
  // element.
  for (int ch = 0; ch < 3; ++ch) {
    for (std::size_t i = 0; i < n; i += 128) {
      std::size_t run = std::min<std::size_t>(128, n - i);
      // A header byte below 128 announces a literal run of that value plus one, so a full run of
      // 128 is written as 127. The 1024 pixels make 8 runs, or 1032 bytes a channel.
      il32.push_back(static_cast<std::uint8_t>(run - 1));
      for (std::size_t k = 0; k < run; ++k) il32.push_back(rgba[(i + k) * 4 + ch]);
    }
  }
  std::vector<std::uint8_t> mask;
  for (std::size_t i = 0; i < n; ++i) mask.push_back(rgba[i * 4 + 3]);

  std::vector<std::uint8_t> out;
  // An element's length includes its own 8-byte header, and the total includes the file's. Here
  // that is 8 + (8 + 3096) + (8 + 1024) = 4144.
  std::uint32_t total = 8 + (8 + il32.size()) + (8 + mask.size());
  put_tag(out, "icns");
  put_be32(out, total);
  put_tag(out, "il32");
  put_be32(out, 8 + il32.size());
  out.insert(out.end(), il32.begin(), il32.end());
  put_tag(out, "l8mk");
  put_be32(out, 8 + mask.size());
  out.insert(out.end(), mask.begin(), mask.end());
  return out;
}

}  // namespace

// Looks the path up exactly as given. The span points into the table, so it is valid while the
// table lives and keeps that entry.
std::optional<std::span<const std::uint8_t>> AssetTable::get(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

Result<std::shared_ptr<acl::PermissionAuthority>> app_permission_authority(
    std::span<const acl::Capability> capabilities) {
  acl::ManifestMap manifests;
  acl::PermissionManifest app = app_acl_manifest();
  manifests.emplace(app.key, std::move(app));
  for (acl::PermissionManifest& m : shell_core_manifests()) manifests.emplace(m.key, std::move(m));
  acl::CommandAccessTable table;
  table.has_app_manifest = true;
  for (const acl::Capability& c : capabilities) {
    // Stops at the first capability that fails; the table filled so far is dropped with the
    // return.
    if (auto resolved = acl::resolve_capability(manifests, c, table); !resolved) {
      return fail("app_context_failed", "capability " + c.identifier + ": " + resolved.error().message);
    }
  }
  return std::make_shared<acl::PermissionAuthority>(std::move(manifests), std::move(table));
}

Result<AppContext> build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.config.product_name = "Orvanta";
  ctx.config.version = std::string(kAppVersion);  // one version for the whole program
  ctx.config.identifier = "com.orvanta.app";
  ctx.config.dev_url = "http://127.0.0.1:9000/";
  ctx.config.frontend_dist = "../charting_library-master-main";
  ctx.config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  ctx.assets = std::move(assets);
  ctx.default_window_icon = RgbaIcon{kIconSize, kIconSize, icon_pixels()};
  ctx.app_icon = icns_from(ctx.default_window_icon.rgba);
  // The package version is the program's one version text, read as a semantic version.
  const auto version = update::parse_semantic_version(kAppVersion);
  // A pre-release part is refused because SemVer has no field for it: "0.1.67" becomes {0, 1, 67},
  // while "0.1.67-beta" would fail the build.
  if (!version || !version->pre.empty()) {
    return fail("app_context_failed", "the version " + std::string(kAppVersion) + " is not major.minor.patch");
  }
  ctx.package = PackageInfo{ctx.config.product_name, SemVer{version->major, version->minor, version->patch},
                            "orvanta", "Orvanta developers", "Desktop market-analysis workstation"};
  // The folder of this source file as the compiler recorded it, so it is fixed at build time.
  ctx.config_dir = std::filesystem::path(__FILE__).parent_path().string();
  ctx.bundle_entries = {
      {"NSDocumentsFolderUsageDescription",
       "Orvanta 仅在用户主动选择导入、导出或诊断文件时访问文稿目录。"},
      {"CFBundleName", ctx.config.product_name},
      {"CFBundleShortVersionString", ctx.config.version},
      {"CFBundleVersion", ctx.config.version},
  };
  auto authority = app_permission_authority(builtin_capabilities());
  if (!authority) return std::unexpected(authority.error());
  ctx.authority = std::move(*authority);
  return ctx;
}

shell::ShellIdentity app_shell_identity(const AppContext& context) {
  return shell::ShellIdentity{context.config.product_name, context.config.version,
                              context.config.identifier,
                              static_cast<int>(context.default_window_icon.width),
                              static_cast<int>(context.default_window_icon.height),
                              context.default_window_icon.rgba};
}

}  // namespace orv
