#pragma once
// The launcher: run mode, directories, banner, browser thread, serving, and the guard that
// turns Ctrl+C and fatal errors into their console lines and exit statuses.
#include <filesystem>
#include <string>

namespace fenra {

// Runs the whole program; gives the exit status (0 after Ctrl+C, 1 after a fatal error).
int launcher_main(bool packaged_build);

// The banner's lines (eight in development mode, nine packaged), each without its newline.
std::string banner(const std::string& version, const std::string& host, int port,
                   const std::filesystem::path& data_dir, const std::filesystem::path& bundle_dir, bool packaged);

// Waits for the server, then opens the browser or prints the warning. Runs on the browser thread.
void open_browser(const std::string& host, int port);

}  // namespace fenra
