/*
 * Builds the context with an empty asset table and pins what it contains: the identity strings,
 * the version in its several forms, the bundle entries and the two icon formats. The ICNS bytes
 * are checked by walking their length fields as a reader would. One test hands in a capability
 * that cannot resolve, to show that the failure comes back as an error value.
 */
#include "desktop/app_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/core/runtime_env.hpp"
#include "platform/single_instance.hpp"

namespace orv {
namespace {

// Reads what put_be32 writes. The casts come before the shifts because a byte would otherwise be
// promoted to a signed int, and `at + 3` must lie inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

TEST(AppContext, IdentityConfigurationAndBundleEntries) {
  AppContext ctx = build_app_context(AssetTable{}).value();
  EXPECT_EQ(ctx.config.product_name, "Orvanta");
  // The literal has to change with each new version, here and in the checks below that repeat it;
  // the comparisons with kAppVersion hold for whatever it says.
  EXPECT_EQ(ctx.config.version, "0.1.67");
  EXPECT_EQ(ctx.config.version, kAppVersion);  // the version the service and the updates report
  EXPECT_EQ(ctx.config.identifier, "com.orvanta.app");
  EXPECT_EQ(ctx.config.dev_url, "http://127.0.0.1:9000/");
  EXPECT_EQ(ctx.config.frontend_dist, "../charting_library-master-main");
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_FALSE(ctx.config.csp.has_value());
  EXPECT_EQ(ctx.config.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.package.name, "Orvanta");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 67}));
  const SemVer& v = ctx.package.version;  // the same one version text, whatever it says
  EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch), kAppVersion);
  EXPECT_TRUE(std::filesystem::path(ctx.config_dir).is_absolute());
  // Fatal on a wrong count, because the entries are then read by index.
  ASSERT_EQ(ctx.bundle_entries.size(), 4u);
  EXPECT_EQ(ctx.bundle_entries[0].first, "NSDocumentsFolderUsageDescription");
  EXPECT_EQ(ctx.bundle_entries[0].second,
            "Orvanta 仅在用户主动选择导入、导出或诊断文件时访问文稿目录。");
  EXPECT_EQ(ctx.bundle_entries[1], (std::pair<std::string, std::string>{"CFBundleName", "Orvanta"}));
  EXPECT_EQ(ctx.bundle_entries[2].second, "0.1.67");
  EXPECT_EQ(ctx.bundle_entries[3], (std::pair<std::string, std::string>{"CFBundleVersion", "0.1.67"}));
  // The single-instance socket keeps the identifier-derived name.
  EXPECT_EQ(single_instance_socket_name(ctx.config.identifier), "comorvantaapp_si.sock");
  // Hyphens are dropped like dots, and the suffix is added to what remains.
  EXPECT_EQ(single_instance_socket_name("a-b.c-d"), "abcd_si.sock");
}

TEST(AppContext, IconsAreWellFormed) {
  AppContext ctx = build_app_context(AssetTable{}).value();
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 * 32 pixels of 4 bytes. The check is fatal because fixed offsets are read next.
  ASSERT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  // Corners are transparent; the centre is opaque.
  EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);
  // Pixel (16,16) is number 528, so its alpha byte is at 528 * 4 + 3 = 2115.
  EXPECT_EQ(ctx.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);

  const std::vector<std::uint8_t>& icns = ctx.app_icon;
  ASSERT_GE(icns.size(), 16u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  // Every element's length field steps exactly onto the next element.
  std::size_t at = 8;
  std::vector<std::string> tags;
  // Starts after the 8-byte file header and goes from 8 to 3112, past `il32`, and then to 4144,
  // the end of the file.
  while (at + 8 <= icns.size()) {
    tags.emplace_back(icns.begin() + at, icns.begin() + at + 4);
    std::uint32_t len = be32(icns, at + 4);
    // A length counts its own header, so less than 8 is malformed; a length of 0 would keep the
    // loop in place for good.
    ASSERT_GE(len, 8u);
    at += len;
  }
  EXPECT_EQ(at, icns.size());
  EXPECT_EQ(tags, (std::vector<std::string>{"il32", "l8mk"}));

  shell::ShellIdentity id = app_shell_identity(ctx);
  EXPECT_EQ(id.name, "Orvanta");
  EXPECT_EQ(id.version, "0.1.67");
  EXPECT_EQ(id.icon_rgba, ctx.default_window_icon.rgba);
  EXPECT_EQ(id.icon_width * id.icon_height * 4, static_cast<int>(id.icon_rgba.size()));
}

TEST(AppContext, AssetTableIsEmptyAndFindsNothing) {
  AppContext ctx = build_app_context(AssetTable{}).value();
  EXPECT_EQ(ctx.assets.size(), 0u);
  // Odd paths, such as the empty one or one with "..", are plain keys that are not in the table.
  for (const char* path : {"/", "/index.html", "index.html", "", "/../etc/passwd"}) {
    EXPECT_FALSE(ctx.assets.get(path).has_value()) << path;
  }
}

// A capability that names nothing is an error naming it, never an abort.
TEST(AppContext, CapabilityThatDoesNotResolveFailsTheBuild) {
  // The permission in the last field belongs to no manifest, which is what makes the resolution
  // fail.
  const acl::Capability bad{"broken-capability", "", {"main"}, {}, true, {}, {"no-such:permission"}};
  const auto authority = app_permission_authority(std::span<const acl::Capability>(&bad, 1));
  ASSERT_FALSE(authority);
  EXPECT_EQ(authority.error().code, "app_context_failed");
  // Searches for the identifier and does not compare the whole text, since the rest of the message
  // comes from the resolver.
  EXPECT_NE(authority.error().message.find("broken-capability"), std::string::npos) << authority.error().message;
}

}  // namespace
}  // namespace orv
