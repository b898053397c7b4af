/*
 * Answers questions about the machine (its folders, programs on PATH, TCP ports) and hands a URL
 * to the desktop's opener as a child process. The folder functions build on one another:
 * user_data_base picks its branch by system_name and falls back on home_dir, which reads the
 * environment through get_env. The two port probes share make_address, so both accept the same
 * hosts. No state is kept between calls, so a changed environment variable shows in the next one.
 */
#include "app/util/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace fenra::platform {

namespace fs = std::filesystem;

std::string system_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  utsname u{};
  if (uname(&u) == 0) return u.sysname;
  return "Linux";
#endif
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, because a later setenv may invalidate the pointer getenv gave.
  return std::string(v);
}

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

fs::path home_dir() {
  // Windows: %USERPROFILE%. POSIX: $HOME, else the password database.
  if (auto h = get_env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

fs::path user_data_base() {
  const std::string os = system_name();
  if (os == "Windows") {
    if (auto v = get_env("APPDATA")) return *v;
    return home_dir();
  }
  if (os == "Darwin") return home_dir() / "Library" / "Application Support";
  if (auto v = get_env("XDG_DATA_HOME")) return *v;
  return home_dir() / ".local" / "share";
}

fs::path executable_dir() {
  // Windows: GetModuleFileNameW(nullptr). macOS: _NSGetExecutablePath. Linux: /proc/self/exe.
  std::error_code ec;
  // The kernel's link names the running binary whatever the current folder or argv[0] says.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  return fs::current_path();
}

std::optional<fs::path> find_program(const std::string& name) {
  // A name with a slash bypasses PATH; a relative one is resolved against the current folder.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return fs::absolute(name);
    return std::nullopt;
  }
  const auto path = get_env("PATH");
  if (!path) return std::nullopt;
  // Windows would also try each extension of %PATHEXT% and split on ';'.
  std::stringstream ss(*path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty element means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".", then
    // /bin.
    if (dir.empty()) dir = ".";
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    // The file type is checked too, since X_OK also succeeds on folders that may be entered.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool open_in_browser(const std::string& url) {
  // Windows: ShellExecuteW(nullptr, L"open", url, ...). macOS: /usr/bin/open <url>.
#if defined(__APPLE__)
  std::vector<std::string> argv = {"open", url};
#else
  std::vector<std::string> argv = {"xdg-open", url};
#endif
  std::vector<char*> args;
  // These pointers reach into the strings of argv, which must stay unchanged until the spawn
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's chatter does not belong on the program's console.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The browser may be started by the opener: it must not inherit the launcher's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigmask(&attr, &unblocked);
  // The empty mask counts only with this flag; without it the child would keep the caller's mask.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Reap the opener whenever it ends, so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // True means only that the opener started; its exit status is discarded.
  return true;
}

bool lies_within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // Resolving first defeats "..": with root /data, the path /data/../etc/x becomes /etc/x and is
  // refused.
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto pi = p.begin();
  // Compares whole components, not text, so /data2/x does not count as inside /data.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // the trailing separator of a folder path
    if (pi == p.end() || *pi != *ri) return false;
  }
  return pi != p.end();
}

namespace {
bool make_address(const std::string& host, int port, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string h = host == "localhost" ? "127.0.0.1" : host;
  // inet_pton takes dotted addresses only and never asks DNS, so any host name but localhost gives
  // false.
  return inet_pton(AF_INET, h.c_str(), &addr.sin_addr) == 1;
}
}  // namespace

bool can_bind_ipv4(const std::string& host, int port) {
  sockaddr_in addr;
  if (!make_address(host, port, addr)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The same options as the server's own bind, so the test predicts the server's result.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Both steps must succeed: with SO_REUSEADDR, Linux can let two sockets bind one port and refuse
  // only the second listen.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

bool can_connect_ipv4(const std::string& host, int port, double timeout_seconds) {
  sockaddr_in addr;
  if (!make_address(host, port, addr)) return false;
  // Non-blocking, so connect returns at once and the poll below sets the time limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Whole milliseconds: 0.25 becomes 250, while 0.0004 becomes 0 and does not wait. A time-out
    // or an interrupting signal leaves ok false.
    if (::poll(&p, 1, static_cast<int>(timeout_seconds * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection makes the socket ready as well; only SO_ERROR tells it from an
      // established one.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace fenra::platform
