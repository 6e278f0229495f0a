#pragma once
// Logging of the forest-inventory library: every message goes to spdlog's default logger,
// which the host side installs. The library never creates a logger; when none is installed
// (the default logger was dropped or replaced by null) messages are silently discarded.

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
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

// Durations quoted by the stages' timing lines.
using Clock = std::chrono::steady_clock;

/// Seconds from a to b.
inline double seconds(Clock::time_point a, Clock::time_point b) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e9;
}

/// Whole milliseconds elapsed since `since`.
inline long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace libkavel::log
