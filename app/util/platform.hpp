#pragma once
// Everything that differs between Windows, macOS and Linux sits behind these few functions,
// so a port is a build matter. Only the POSIX branches are compiled and tested here; the
// Windows and macOS rules are written out beside them.
#include <filesystem>
#include <optional>
#include <string>

namespace fenra::platform {

// "Windows", "Darwin" or "Linux" (any other POSIX system answers with its uname).
std::string system_name();

// The user's home folder; the current folder when the system names none.
std::filesystem::path home_dir();

// Per-user application-data base: %APPDATA% (else home) on Windows,
// ~/Library/Application Support on macOS, $XDG_DATA_HOME (else ~/.local/share) elsewhere.
std::filesystem::path user_data_base();

// Folder of the running executable.
std::filesystem::path executable_dir();

// Whether `path` lies inside the folder `root` (not the folder itself), both compared in their
// full forms with links resolved as far as they exist. Names compare as they are spelled, as on
// Linux; Windows and macOS would compare them without letter case.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Full path of a program found on PATH, as a shell's lookup would find it.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Value of an environment variable; nothing when unset (an empty value is returned as empty).
std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value);

// Asks the desktop to open the address in the default browser, through an argument vector
// (never a shell). Does not wait for the browser; gives false when nothing could be started.
bool open_in_browser(const std::string& url);

// Test bind of an IPv4 TCP socket; the socket is closed again before returning.
bool can_bind_ipv4(const std::string& host, int port);
// One connection attempt with a timeout; the socket is closed again before returning.
bool can_connect_ipv4(const std::string& host, int port, double timeout_seconds);

}  // namespace fenra::platform
