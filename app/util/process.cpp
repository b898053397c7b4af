#include "app/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace fenra {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Keeps the tail of a stream: a failing tool's message is at its end.
void append_capped(std::string& out, const char* data, std::size_t n, std::size_t limit) {
  out.append(data, n);
  if (out.size() > 2 * limit) out.erase(0, out.size() - limit);
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq)) != 0) continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::string ProcessResult::describe(const std::string& program) const {
  std::string what;
  if (!started) {
    what = program + " could not be run: " + error;
  } else if (timed_out) {
    what = program + " timed out and was stopped";
  } else if (signal != 0) {
    what = program + " was killed by signal " + std::to_string(signal);
  } else {
    what = program + " exited with status " + std::to_string(exit_code);
  }
  // The last non-empty line of standard error says why, for tools that say anything.
  std::string last;
  std::size_t end = stderr_text.size();
  while (end > 0) {
    const std::size_t nl = stderr_text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    std::string line = stderr_text.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) {
      last = line;
      break;
    }
    if (nl == std::string::npos) break;
    end = nl;
  }
  if (!last.empty()) what += ": " + last;
  return what;
}

std::optional<std::filesystem::path> find_executable(const std::string& name_or_path) {
  if (name_or_path.empty()) return std::nullopt;
  auto usable = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name_or_path.find('/') != std::string::npos) {
    if (usable(name_or_path)) return std::filesystem::path(name_or_path);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > begin ? path.substr(begin, end - begin) : ".";
    const std::filesystem::path candidate = std::filesystem::path(dir) / name_or_path;
    if (usable(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

ProcessResult run_process(const ProcessSpec& job) {
  if (job.argv.empty()) throw std::invalid_argument("run_process: empty argument vector");
  ProcessResult result;

  const auto program = find_executable(job.argv[0]);
  if (!program) {
    result.error = "no executable found for \"" + job.argv[0] + "\"";
    return result;
  }

  int err_pipe[2];
  int out_pipe[2] = {-1, -1};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd out_read, out_write;
  if (job.capture_stdout) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      result.error = std::string("pipe: ") + std::strerror(errno);
      return result;
    }
    out_read.fd = out_pipe[0];
    out_write.fd = out_pipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (job.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  if (!job.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, job.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out stops the tool and anything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The launcher blocks SIGINT and SIGTERM in its threads to take them with sigwait; a tool must
  // not inherit that, or it could not be interrupted.
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigmask(&attr, &unblocked);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto env_strings = child_environment(job.extra_env);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  err_write.reset();
  out_write.reset();
  if (rc != 0) {
    result.error = program->string() + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;

  Fd pidfd(open_pidfd(pid));
  const auto deadline = std::chrono::steady_clock::now() + job.timeout;
  bool exited = false;
  int status = 0;
  char buffer[8192];
  while (true) {
    std::vector<pollfd> fds;
    if (err_read.fd >= 0) fds.push_back({err_read.fd, POLLIN, 0});
    if (out_read.fd >= 0) fds.push_back({out_read.fd, POLLIN, 0});
    if (pidfd.fd >= 0 && !exited) fds.push_back({pidfd.fd, POLLIN, 0});

    if (!exited) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited && err_read.fd < 0 && out_read.fd < 0) break;

    int wait_ms = -1;
    if (pidfd.fd < 0 && !exited) wait_ms = 20;  // no pidfd: poll for the child's end
    if (job.timeout.count() > 0 && !exited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.timed_out = true;
        exited = true;
        break;
      }
      wait_ms = wait_ms < 0 ? static_cast<int>(left.count())
                            : std::min<int>(wait_ms, static_cast<int>(left.count()));
    }
    if (exited) {
      if (fds.empty()) break;
      wait_ms = 0;
    }
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) {
      // Should never happen; still end the child rather than leave it behind.
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.error = std::string("poll: ") + std::strerror(errno);
      exited = true;
      break;
    }
    for (const auto& p : fds) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (p.fd == pidfd.fd) continue;  // handled by waitpid above
      const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
      if (got > 0) {
        auto& target = p.fd == err_read.fd ? result.stderr_text : result.stdout_text;
        append_capped(target, buffer, static_cast<std::size_t>(got), job.capture_limit);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (p.fd == err_read.fd) err_read.reset();
        else out_read.reset();
      }
    }
    // After the child has gone, its pipes may stay open in grandchildren: do not wait for them.
    if (exited) {
      const bool pending_data = [&] {
        std::vector<pollfd> rest;
        if (err_read.fd >= 0) rest.push_back({err_read.fd, POLLIN, 0});
        if (out_read.fd >= 0) rest.push_back({out_read.fd, POLLIN, 0});
        return !rest.empty() && ::poll(rest.data(), rest.size(), 0) > 0;
      }();
      if (!pending_data) break;
    }
  }
  // Drain what is left without blocking.
  for (Fd* f : {&err_read, &out_read}) {
    if (f->fd < 0) continue;
    ::fcntl(f->fd, F_SETFL, O_NONBLOCK);
    ssize_t got;
    while ((got = ::read(f->fd, buffer, sizeof buffer)) > 0) {
      auto& target = f == &err_read ? result.stderr_text : result.stdout_text;
      append_capped(target, buffer, static_cast<std::size_t>(got), job.capture_limit);
    }
  }
  if (result.stderr_text.size() > job.capture_limit) {
    result.stderr_text.erase(0, result.stderr_text.size() - job.capture_limit);
  }
  if (result.stdout_text.size() > job.capture_limit) {
    result.stdout_text.erase(0, result.stdout_text.size() - job.capture_limit);
  }
  if (!result.timed_out) {
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
  }
  return result;
}

TempDir::TempDir(const std::filesystem::path& parent, const std::string& prefix) {
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string templ = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create a temporary folder", base,
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace fenra
