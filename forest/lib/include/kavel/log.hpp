#pragma once
// Logging of the forest-inventory library: every message goes to spdlog's default logger,
// which the host side installs. The library never creates a logger; when none is installed
// (the default logger was dropped or replaced by null) messages are silently discarded.

#include <spdlog/spdlog.h>

#include <utility>

namespace libkavel::log {

template <typename... Args>
void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (auto* logger = spdlog::default_logger_raw()) logger->info(fmt, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (auto* logger = spdlog::default_logger_raw()) logger->warn(fmt, std::forward<Args>(args)...);
}

template <typename... Args>
void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (auto* logger = spdlog::default_logger_raw()) logger->error(fmt, std::forward<Args>(args)...);
}

// Plain-text variants (no formatting of the message).
inline void info_text(const std::string& text) {
  if (auto* logger = spdlog::default_logger_raw()) logger->info(text);
}
inline void warn_text(const std::string& text) {
  if (auto* logger = spdlog::default_logger_raw()) logger->warn(text);
}
inline void error_text(const std::string& text) {
  if (auto* logger = spdlog::default_logger_raw()) logger->error(text);
}

}  // namespace libkavel::log
