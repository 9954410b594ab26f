/*
 * Checks that build_app_context returns the fixed identity strings, exactly one main window with
 * its flags, the parsed package version, the embedded assets and a nonempty permission table, and
 * that the drawn default icon is 16 by 16 with softened corners.
 */
#include "web/app_context.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppContext, HoldsTheAgentsFixedValues) {
  qp::web::AppContext context = qp::web::build_app_context();
  EXPECT_EQ(context.product_name, "Quorlemint Printer");
  EXPECT_EQ(context.version, "2.0.33");
  EXPECT_EQ(context.identifier, "com.quorlemint.printer");
  EXPECT_FALSE(context.csp);
  EXPECT_EQ(context.frontend_dist, "../dist");
  EXPECT_EQ(context.bundle_icons, std::vector<std::string>{"icons/icon.png"});

  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quorlemint Printer");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 900);
  EXPECT_TRUE(main.center && main.hidden_title && main.create && main.visible && main.focus);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable && main.decorations);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.always_on_top || main.skip_taskbar ||
               main.transparent);

  EXPECT_EQ(context.package.name, "Quorlemint Printer");
  EXPECT_EQ(context.package.version.major, 2u);
  EXPECT_EQ(context.package.version.minor, 0u);
  EXPECT_EQ(context.package.version.patch, 33u);
  // The version text has no pre-release or build part, so both strings stay empty after parsing.
  EXPECT_TRUE(context.package.version.pre.empty() && context.package.version.build.empty());
  EXPECT_EQ(context.package.authors, "you");
  EXPECT_EQ(context.package.description, "Quorlemint Printer");
  EXPECT_EQ(context.package.crate_name, "quorlemint-printer");

  // Only the asset count is compared with the embedded table; the next line shows the document
  // still decodes from the context's copy.
  EXPECT_EQ(context.assets.assets.size(), qp::web::embedded_asset_table().assets.size());
  EXPECT_TRUE(qp::web::get_asset(context.assets, "/index.html"));
  EXPECT_FALSE(context.permissions.allowed_commands.empty());
}

TEST(AppContext, DefaultIconIsARoundedSixteenBySixteenImage) {
  auto icon = qp::web::build_app_context().default_window_icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 16u);
  EXPECT_EQ(icon->height, 16u);
  // 16 × 16 pixels at 4 bytes each gives 1024.
  ASSERT_EQ(icon->rgba.size(), 1024u);
  int partly_transparent = 0, transparent = 0;
  // Starting at 3 and stepping by 4 visits only the alpha byte of each pixel.
  for (std::size_t i = 3; i < icon->rgba.size(); i += 4) {
    if (icon->rgba[i] == 0) ++transparent;
    if (icon->rgba[i] > 0 && icon->rgba[i] < 255) ++partly_transparent;
  }
  // Each of the 4 corners gets one 0x40 pixel and two 0xC0 neighbours: 4 × 3 = 12.
  EXPECT_EQ(partly_transparent, 12);
  EXPECT_EQ(transparent, 0);
  EXPECT_LT(icon->rgba[3], 255);                     // the top-left corner
  // Pixel (0, 8) starts at (8·16 + 0)·4 = 512, so its alpha is byte 515; the corner pass never
  // reaches row 8.
  EXPECT_EQ(icon->rgba[(8 * 16 + 0) * 4 + 3], 255);  // the left edge's middle
}

}  // namespace
