// The configuration's directory, .env and tool-location rules; the banner and the port helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/util/platform.hpp"
#include "config.hpp"
#include "launcher.hpp"
#include "port_utils.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

// Sets variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  // Passing nullopt removes the variable, while "" sets it to empty text; the tests need both,
  // since the two can be treated differently. Every call records the value found at that moment,
  // even if the name was set before.
  void set(const char* name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name));
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // Going backwards matters when one name was set twice: the oldest record is put back last, so
    // the value from before the test wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  // The old values in the order of the calls; nullopt marks a variable that didn't exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ConfigTest, PackagedRunKeepsDataInFenraDataDir) {
  testing::TempDir d;
  // Declared after the directory, so the environment is restored before the directory is removed.
  EnvGuard env;
  // "1" makes this a packaged run; the development test sets "0".
  env.set("FENRA_FROZEN", "1");
  env.set("FENRA_DATA_DIR", d.path().string());
  env.set("FENRA_BUNDLE_DIR", "/opt/bundle");
  env.set("SECRET_KEY", "");
  const Config c = Config::from_environment();
  EXPECT_TRUE(c.packaged);
  EXPECT_EQ(c.DATABASE_PATH, d.path() / "instance" / "fenra.db");
  EXPECT_EQ(c.UPLOAD_FOLDER, d.path() / "uploads" / "invoices");
  EXPECT_EQ(c.BUNDLE_DIR, "/opt/bundle");
  // The program's own directory stays APP_ROOT even when the bundle lies elsewhere.
  EXPECT_EQ(c.APP_ROOT, platform::executable_dir());
  EXPECT_EQ(c.SECRET_KEY.size(), 64u);  // random when unset or empty
  // Without a fixed key, each call draws a new one, so whatever is signed under one Config can't
  // be checked under the next.
  EXPECT_NE(c.SECRET_KEY, Config::from_environment().SECRET_KEY);
  // 32 * 1024 * 1024 bytes.
  EXPECT_EQ(c.MAX_CONTENT_LENGTH, 33554432u);
  EXPECT_EQ(c.APP_VERSION, "0.5.0");
  EXPECT_EQ(c.OCR_LANGUAGE, "spa+deu+eng+fra");
}

TEST(ConfigTest, DevelopmentRunKeepsDataUnderTheSourceTree) {
  EnvGuard env;
  env.set("FENRA_FROZEN", "0");
  // Set on purpose: a development run must ignore it and stay in the source tree.
  env.set("FENRA_DATA_DIR", "/somewhere/else");
  env.set("FENRA_BUNDLE_DIR", std::nullopt);
  env.set("SECRET_KEY", "fixed");
  const Config c = Config::from_environment();
  EXPECT_FALSE(c.packaged);
  EXPECT_EQ(c.DATABASE_PATH, source_root() / "instance" / "fenra.db");
  EXPECT_EQ(c.BUNDLE_DIR, source_root());
  EXPECT_EQ(c.SECRET_KEY, "fixed");
}

TEST(ConfigTest, EnvFileNeverOverridesWhatIsSet) {
  testing::TempDir d;
  EnvGuard env;
  env.set("FENRA_TEST_SET", "from-env");
  // Unset, so that the file may supply it. Going through the guard also means that what
  // apply_env_file sets is removed after the test.
  env.set("FENRA_TEST_NEW", std::nullopt);
  env.set("FENRA_TEST_QUOTED", std::nullopt);
  {
    // The stream lives in its own block, so the file is flushed and closed before it is read.
    std::ofstream out(d.path() / ".env");
    // Besides the plain assignment, this has a comment, an empty line, an "export" prefix, blanks
    // around '=' and after the value, double quotes, and a line without '=' that must be skipped.
    out << "# comment\n\nFENRA_TEST_SET=from-file\nexport FENRA_TEST_NEW = new value \nFENRA_TEST_QUOTED=\"a b\"\nnot a line\n";
  }
  apply_env_file(d.path() / ".env");
  EXPECT_EQ(platform::get_env("FENRA_TEST_SET"), "from-env");
  EXPECT_EQ(platform::get_env("FENRA_TEST_NEW"), "new value");
  EXPECT_EQ(platform::get_env("FENRA_TEST_QUOTED"), "a b");
  apply_env_file(d.path() / "missing.env");  // no file is no error
}

TEST(ConfigTest, ToolLocationRules) {
  testing::TempDir d;
  EnvGuard env;
  env.set("TESSERACT_CMD", "/custom/tesseract");
  env.set("POPPLER_PATH", "");
  // The search path is only the empty temporary directory, so tools installed on the machine can't
  // be found there.
  env.set("PATH", d.path().string());
  env.set("LOCALAPPDATA", std::nullopt);
  // The setting is returned as given, though the test creates no such file.
  EXPECT_EQ(find_tesseract(), "/custom/tesseract");
  EXPECT_EQ(find_poppler(), "");  // nothing found: empty text
  env.set("TESSERACT_CMD", "");
  EXPECT_EQ(find_tesseract(), "tesseract");  // the bare name as last resort
  // A program on the search path wins over the fall-backs.
  for (const char* name : {"tesseract", "pdftoppm"}) {
    // The temporary stream closes at the end of its statement, before the permissions change. The
    // files need the execute bit to count as programs.
    const auto p = d.path() / name;
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(find_tesseract(), (d.path() / "tesseract").string());
  // For Poppler the answer is the directory that holds pdftoppm, while for Tesseract it is the
  // program's full path.
  EXPECT_EQ(find_poppler(), d.path().string());
}

TEST(ConfigTest, UserDataDirFollowsXdg) {
  EnvGuard env;
  env.set("XDG_DATA_HOME", "/xdg/data");
  EXPECT_EQ(user_data_dir(), std::filesystem::path("/xdg/data/FENRA"));
  // Without XDG_DATA_HOME, the standard default below the home directory applies.
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", "/home/someone");
  EXPECT_EQ(user_data_dir(), std::filesystem::path("/home/someone/.local/share/FENRA"));
}

TEST(LauncherTest, BannerHasEightLinesInDevelopmentAndNinePackaged) {
  const std::string rule(50, '=');
  // The eight lines include the blank ones at both ends. The bundle "/b" is passed here too but
  // must not appear; only a packaged run prints it.
  EXPECT_EQ(banner("0.5.0", "127.0.0.1", 5001, "/d/FENRA", "/b", false),
            "\n" + rule + "\n  FENRA v0.5.0\n  http://127.0.0.1:5001\n  Data: /d/FENRA\n  Press Ctrl+C to stop\n" +
                rule + "\n\n");
  EXPECT_EQ(banner("0.5.0", "127.0.0.1", 5000, "/d/FENRA", "/b", true),
            "\n" + rule + "\n  FENRA v0.5.0\n  http://127.0.0.1:5000\n  Data: /d/FENRA\n  Bundle: /b\n" +
                "  Press Ctrl+C to stop\n" + rule + "\n\n");
}

// Holds a listening socket on 127.0.0.1:port; gives the port actually bound.
class Listener {
 public:
  // Port 0 lets the system choose a free port, which avoids clashes with other programs.
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen is tried only if bind succeeded, and ok() reports whether both did.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back from the socket, since for port 0 the number is known only after the bind.
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

TEST(PortUtilsTest, SkipsBusyPortsWithAWarningLine) {
  Listener busy(0);
  ASSERT_TRUE(busy.ok());
  ::testing::internal::CaptureStdout();
  // The last argument is the number of ports to try: two here, the busy one and the next.
  const int chosen = find_available_port("127.0.0.1", busy.port(), 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(chosen, busy.port() + 1);
  EXPECT_EQ(out, "\u26a0\ufe0f  Port " + std::to_string(busy.port()) + " is already in use, trying " +
                     std::to_string(busy.port() + 1) + "...\n");

  ::testing::internal::CaptureStdout();
  try {
    // With a single try, the range in the message begins and ends at the busy port.
    find_available_port("127.0.0.1", busy.port(), 1);
    ADD_FAILURE() << "expected no free port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find a free port between " + std::to_string(busy.port()) + " and " +
                                         std::to_string(busy.port()) + ".");
  }
  ::testing::internal::GetCapturedStdout();
}

TEST(PortUtilsTest, WaitForServerAnswersTrueOrFalse) {
  Listener up(0);
  ASSERT_TRUE(up.ok());
  // Nothing accepts the connection, but the system completes the handshake for a listening socket,
  // so connecting works.
  EXPECT_TRUE(wait_for_server("127.0.0.1", up.port(), 2.0, 0.05));
  // The port number is read before l is destroyed and its socket closed, which leaves a port where
  // this test no longer listens.
  const int closed_port = [] {
    Listener l(0);
    return l.port();
  }();
  EXPECT_FALSE(wait_for_server("127.0.0.1", closed_port, 0.3, 0.05));
}

}  // namespace
}  // namespace fenra
