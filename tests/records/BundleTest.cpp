/*
 * Checks the Bundle's version answers: missing info entries give nullopt, the build number is cut
 * out of CFBundleVersion, and the main bundle's CFBundleVersion is its version and build joined by
 * a hyphen.
 */
#include <gtest/gtest.h>

#include "records/Bundle.h"

namespace kestro {
namespace {

TEST(BuildNumberPart, Table) {
  // The part after the first hyphen, up to the next one: "a-b-c" gives "b", "57-" gives "", and
  // text without a hyphen is its own build number.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"57", "57"}, {"2.1-57", "57"}, {"a-b-c", "b"}, {"-57", "57"}, {"57-", ""}, {"", ""},
  };
  for (const auto& [version, part] : cases) EXPECT_EQ(buildNumberPart(version), part) << version;
}

TEST(Bundle, MissingEntriesGiveAbsent) {
  const Bundle empty({});
  EXPECT_EQ(empty.appVersion(), std::nullopt);
  EXPECT_EQ(empty.buildNumber(), std::nullopt);
  const Bundle bundle({{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "2.1-57"}});
  EXPECT_EQ(bundle.appVersion(), "2.1");
  EXPECT_EQ(bundle.buildNumber(), "57");
}

TEST(Bundle, MainComesFromTheBuildVersionLine) {
  const auto version = Bundle::main().appVersion();
  const auto build = Bundle::main().buildNumber();
  ASSERT_TRUE(version && build);
  EXPECT_EQ(Bundle::main().infoValue("CFBundleVersion"), *version + "-" + *build);
  EXPECT_FALSE(build->empty());
}

}  // namespace
}  // namespace kestro
