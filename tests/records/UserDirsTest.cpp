#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "records/UserDirs.h"

namespace kestro {
namespace {

struct DocumentsCase {
  const char* name;
  // Puts user-dirs.dirs in place at `file`; none: no file.
  std::function<void(const std::string& file)> make;
  bool withoutHome;    // HOME unset: Qt's home is then "/"
  const char* folder;  // %h stands for the home ("" without one)
  const char* why;     // after "<file> is not read (", or null: nothing told
};

void write(const std::string& path, const std::string& text) {
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text.data(), static_cast<qint64>(text.size()));
}

class DocumentsFolderTest : public ::testing::TestWithParam<DocumentsCase> {};

// The documents folder is found as Qt finds it, but a user-dirs.dirs that would block the
// client or cost a whole read of something huge is not read: the default is used, and why is said.
TEST_P(DocumentsFolderTest, IsFoundAsQtFindsItWithoutReadingWhatIsNoSmallFile) {
  const DocumentsCase& c = GetParam();
  const std::string home = std::getenv("HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  const std::string file = config + "/user-dirs.dirs";
  std::filesystem::remove_all(file);
  if (c.make) c.make(file);
  if (c.withoutHome) ::unsetenv("HOME");
  std::string why;
  const std::string folder = documentsFolder(&why);
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::remove_all(file);

  std::string expected = c.folder;
  if (expected.rfind("%h", 0) == 0) expected.replace(0, 2, c.withoutHome ? "" : home);
  EXPECT_EQ(folder, expected);
  EXPECT_EQ(why, c.why ? file + " is not read (" + c.why + ")" : "");
}

INSTANTIATE_TEST_SUITE_P(
    UserDirs, DocumentsFolderTest,
    ::testing::Values(
        DocumentsCase{"NoFile", nullptr, false, "%h/Documents", nullptr},
        DocumentsCase{
            "UnderHome",
            [](const std::string& f) {
              write(f, "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
            },
            false, "%h/Papers", nullptr},
        DocumentsCase{"AbsoluteWithTrailingSlashLastLineWins",
                      [](const std::string& f) {
                        write(f,
                              "# comment\r\nXDG_DOCUMENTS_DIR=\"$HOME/First\"\r\n"
                              "XDG_DOCUMENTS_DIR=\"/srv/papers/\"\r\n");
                      },
                      false, "/srv/papers", nullptr},
        DocumentsCase{"NoDocumentsLine",
                      [](const std::string& f) { write(f, "XDG_MUSIC_DIR=\"$HOME/Music\"\n"); },
                      false, "%h/Documents", nullptr},
        DocumentsCase{"Fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
                      false, "%h/Documents", "it is a FIFO, not a regular file"},
        DocumentsCase{"Folder",
                      [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); }, false,
                      "%h/Documents", "it is a folder, not a regular file"},
        DocumentsCase{"SparseGigabyte",
                      [](const std::string& f) {
                        write(f, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
                        ASSERT_EQ(::truncate(f.c_str(), off_t{1} << 30), 0);
                      },
                      false, "%h/Documents", "it is larger than 65536 bytes"},
        // Qt's home is "/" then; "//Documents" would read as a URL's host.
        DocumentsCase{"WithoutAHome", nullptr, true, "/Documents", nullptr},
        DocumentsCase{
            "WithoutAHomeUnderHome",
            [](const std::string& f) { write(f, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"); }, true,
            "/Papers", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro
