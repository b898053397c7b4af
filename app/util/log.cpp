/*
 * Keeps one spdlog logger per name; a single mutex spans lookup and creation, because spdlog
 * throws when a name is registered twice. The level is read from the environment only at creation.
 */
#include "app/util/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace fenra {

std::shared_ptr<spdlog::logger> logger(const std::string& module) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(module)) return existing;
  auto created = spdlog::stderr_color_mt(module);
  spdlog::level::level_enum level = spdlog::level::warn;
  if (const char* env = std::getenv("FENRA_LOG_LEVEL"); env && *env) {
    level = spdlog::level::from_str(env);
  }
  created->set_level(level);
  return created;
}

}  // namespace fenra
