#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>

#include "records/Defaults.h"

namespace kestro {
namespace {

class DefaultsTest : public ::testing::Test {
protected:
  QTemporaryDir dir_;
  std::string path() const { return dir_.filePath("kestro.ini").toStdString(); }
};

TEST_F(DefaultsTest, RegisteredDefaultsAnswerUntilAValueIsStored) {
  Defaults store(path());
  EXPECT_EQ(store.integer("lldpTimeput"), 0);
  EXPECT_FALSE(store.boolean("logsEnabled"));
  store.registerDefaults({{"lldpTimeput", std::int64_t{5}}, {"logsEnabled", true}});
  EXPECT_EQ(store.integer("lldpTimeput"), 5);
  EXPECT_TRUE(store.boolean("logsEnabled"));
  EXPECT_FALSE(store.hasStoredValue("lldpTimeput"));

  store.setInteger("lldpTimeput", 3);
  store.setBool("logsEnabled", false);
  EXPECT_EQ(store.integer("lldpTimeput"), 3);
  EXPECT_FALSE(store.boolean("logsEnabled"));

  // The next start registers again; the stored values still win and are read from the file.
  Defaults nextRun(path());
  nextRun.registerDefaults({{"lldpTimeput", std::int64_t{5}}, {"logsEnabled", true}});
  EXPECT_EQ(nextRun.integer("lldpTimeput"), 3);
  EXPECT_FALSE(nextRun.boolean("logsEnabled"));
  nextRun.removeObject("lldpTimeput");
  EXPECT_EQ(nextRun.integer("lldpTimeput"), 5);
}

TEST_F(DefaultsTest, TextsAndConversions) {
  Defaults store(path());
  EXPECT_EQ(store.string("api"), std::nullopt);
  store.setString("api", "https://e911.example.com/api,v2");
  EXPECT_EQ(store.string("api"), "https://e911.example.com/api,v2");
  store.setString("n", "42");
  EXPECT_EQ(store.integer("n"), 42);
  EXPECT_TRUE(store.boolean("n"));
  store.setString("n", "junk");
  EXPECT_EQ(store.integer("n"), 0);
  EXPECT_FALSE(store.boolean("n"));
  store.setBool("b", true);
  EXPECT_EQ(store.string("b"), "true");
  EXPECT_EQ(store.integer("b"), 1);
  store.removeObject("api");
  EXPECT_EQ(store.string("api"), std::nullopt);
}

TEST(SharedDefaults, RegisterDefaultsOnTheStandardStore) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  // Point the user's config folder at a temp dir before the shared store is first used.
  setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
  registerDefaults();
  EXPECT_EQ(defaults().integer("lldpTimeput"), 0);
  EXPECT_FALSE(defaults().boolean("logsEnabled"));
  defaults().setBool("logsEnabled", true);
  registerDefaults();
  EXPECT_TRUE(defaults().boolean("logsEnabled"));
  EXPECT_TRUE(QFile::exists(config.filePath("kestro/kestro.ini")));
  defaults().removeObject("logsEnabled");
  EXPECT_EQ(&defaults(), &defaults());
}

}  // namespace
}  // namespace kestro
