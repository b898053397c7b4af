#pragma once
// One named logger per module. Warnings and errors go to standard error; information lines
// stay hidden unless FENRA_LOG_LEVEL=info (or debug) is set.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace fenra {

// Gives the module's logger, creating it on first use. Thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& module);

}  // namespace fenra
