#include "app/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// What the child needs between fork and exec, all prepared beforehand: it may only make system
// calls then (another thread may have held the allocator's lock at the fork).
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // nullptr: stay
  int stdout_fd;            // -1: /dev/null
  int stderr_fd;
  int status_fd;
  pid_t parent;
  std::uint64_t max_file_bytes;  // 0: no limit
};

// Sent by a child that could not reach its program; `step` is a literal, valid on both sides.
struct ChildFailure {
  const char* step;
  int error;
};

[[noreturn]] void child_failed(const ChildSetup& c, const char* step) {
  const ChildFailure failure{step, errno};
  while (::write(c.status_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

bool redirect(const char* path, int flags, int target) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::dup2(fd, target) >= 0;
  ::close(fd);
  return ok;
}

[[noreturn]] void become_child(const ChildSetup& c) {
  // Killed with the program, also when the program is killed outright and can clean nothing up.
  // The signal follows the thread that forked, not the process: that thread is the caller of
  // run_process, which does not return before the child has ended, so it never comes early.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(c, "prctl");
  // The program may have died before the line above; then nobody would ever send the signal.
  if (::getppid() != c.parent) ::_exit(127);
  // Its own process group, so a time-out stops the tool and anything it started.
  if (::setpgid(0, 0) != 0) child_failed(c, "setpgid");
  // The launcher blocks SIGINT and SIGTERM in its threads to take them with sigwait, and an
  // ignored SIGPIPE would survive exec; a tool must inherit neither.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!redirect("/dev/null", O_RDONLY, 0)) child_failed(c, "/dev/null");
  if (c.stdout_fd >= 0 ? ::dup2(c.stdout_fd, 1) < 0 : !redirect("/dev/null", O_WRONLY, 1)) {
    child_failed(c, "standard output");
  }
  if (::dup2(c.stderr_fd, 2) < 0) child_failed(c, "standard error");
  if (c.working_dir != nullptr && ::chdir(c.working_dir) != 0) child_failed(c, c.working_dir);
  if (c.max_file_bytes != 0) {
    const rlimit bound{static_cast<rlim_t>(c.max_file_bytes), static_cast<rlim_t>(c.max_file_bytes)};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) child_failed(c, "setrlimit");
  }
  // Whatever else the program has open (its listening socket, clients' connections, the
  // database) is none of the tool's business, and an inherited socket would outlive the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(c.program, c.argv, c.envp);
  child_failed(c, "exec");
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

  std::vector<char*> argv;
  for (const auto& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto env_strings = child_environment(job.extra_env);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child reports a failure before exec through this pipe; exec closes it, so end of file
  // means the program runs.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd status_read(status_pipe[0]), status_write(status_pipe[1]);
  const ChildSetup setup{program->c_str(),
                         argv.data(),
                         envp.data(),
                         job.working_dir.empty() ? nullptr : job.working_dir.c_str(),
                         job.capture_stdout ? out_write.fd : -1,
                         err_write.fd,
                         status_write.fd,
                         ::getpid(),
                         job.max_file_bytes};
  const pid_t pid = ::fork();
  if (pid == 0) become_child(setup);
  const int fork_errno = errno;
  status_write.reset();
  err_write.reset();
  out_write.reset();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(fork_errno);
    return result;
  }
  // Also from this side, so that a time-out that comes before the child got that far still
  // reaches its group.
  ::setpgid(pid, pid);
  ChildFailure failure{};
  ssize_t reported;
  do {
    reported = ::read(status_read.fd, &failure, sizeof failure);
  } while (reported < 0 && errno == EINTR);
  if (reported == static_cast<ssize_t>(sizeof failure)) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    result.error = program->string() + ": " + failure.step + ": " + std::strerror(failure.error);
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.timed_out = true;
        exited = true;
        break;
      }
      wait_ms = wait_ms < 0 ? static_cast<int>(left.count()) : std::min<int>(wait_ms, static_cast<int>(left.count()));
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
        if (p.fd == err_read.fd)
          err_read.reset();
        else
          out_read.reset();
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
  const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string templ = (base / (prefix + "XXXXXX")).string();
  bool made = ::mkdtemp(templ.data()) != nullptr;
  std::error_code ec(made ? 0 : errno, std::generic_category());
  if (!made && ec == std::errc::no_such_file_or_directory && !parent.empty()) {
    // A private parent folder is made on first use (by whichever thread comes first).
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    templ = (base / (prefix + "XXXXXX")).string();
    made = ::mkdtemp(templ.data()) != nullptr;
    if (!made) ec.assign(errno, std::generic_category());
  }
  if (!made) throw std::filesystem::filesystem_error("cannot create a temporary folder", base, ec);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace fenra
