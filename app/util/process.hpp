#pragma once
// The one way this program runs other programs: an argument vector handed straight to the
// executable (never a shell, so no quoting or injection), standard input from /dev/null, standard
// error captured, an optional time limit, and the child always waited for, so no zombie is left
// on any path. The child never outlives the program: the system kills it when the program ends,
// however it ends (kill -9 included; programs the child starts in turn are not covered, and the
// tools run here start none). It inherits none of the program's descriptors beyond the three
// standard ones. Safe to call from several threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fenra {

struct ProcessSpec {
  // argv[0] is the program: a path (anything with a slash) or a name looked up on PATH.
  std::vector<std::string> argv;
  // Added to (or replacing entries of) this process's environment for the child only.
  std::map<std::string, std::string> extra_env;
  // Where the child starts; empty keeps the current directory.
  std::filesystem::path working_dir;
  // Zero means no limit. On expiry the child's whole process group is killed and reaped.
  std::chrono::milliseconds timeout{0};
  bool capture_stdout = false;
  // Captured streams keep at most this many bytes (the end of the output, where errors are).
  std::size_t capture_limit = 64 * 1024;
  // Zero means no limit. Otherwise no file the child writes may grow past this many bytes: the
  // write that would is refused and the child is ended by SIGXFSZ (see ProcessResult::signal), so
  // a tool unpacking hostile input stops at the bound instead of filling the disk.
  std::uint64_t max_file_bytes = 0;
};

struct ProcessResult {
  bool started = false;  // false: the program could not be run at all (see error)
  int exit_code = -1;    // valid when exited normally
  int signal = 0;        // the signal that ended the child, if any
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  std::string error;  // why it could not be started, in words

  bool ok() const { return started && !timed_out && signal == 0 && exit_code == 0; }
  // One line for logs and error messages: the failure and the last line of standard error.
  std::string describe(const std::string& program) const;
};

// Runs the child to completion (or to its time limit), blocking the calling thread meanwhile:
// the child is tied to that thread's life, which is why it must be this one that waits. Never
// throws for a child that fails; throws only std::bad_alloc and for an empty argv (a programming
// error).
ProcessResult run_process(const ProcessSpec& job);

// Finds an executable: a name with a slash is taken as a path (it must be executable); a bare
// name is looked up on PATH. Gives nothing when no executable file is found.
std::optional<std::filesystem::path> find_executable(const std::string& name_or_path);

// A private folder (mode 0700) made under `parent` (the system temporary directory when empty)
// and removed with everything in it when the object goes, on every path out of the scope.
class TempDir {
 public:
  // A missing `parent` is made first (with its parents). Throws std::filesystem::filesystem_error
  // when the folder cannot be made.
  explicit TempDir(const std::filesystem::path& parent = {}, const std::string& prefix = "fenra-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace fenra
