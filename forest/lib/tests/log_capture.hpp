#pragma once
// Installs an in-memory logger as spdlog's default logger for the lifetime of the object and
// gives access to the lines written, as "<level>|<message>".

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kavel_test {

class LogCapture {
 public:
    LogCapture() {
        previous_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>("kavel-test", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every record as "<level>|<message>"; multi-line messages stay one element.
    std::vector<std::string> lines() const {
        spdlog::default_logger()->flush();
        std::vector<std::string> out;
        const std::string text = stream_.str();
        std::size_t start = 0;
        // A record starts with a level name followed by '|'.
        static const char* levels[] = {"trace|", "debug|", "info|", "warning|", "error|",
                                       "critical|"};
        auto startsRecord = [&](std::size_t pos) {
            for (const char* l : levels)
                if (text.compare(pos, std::char_traits<char>::length(l), l) == 0) return true;
            return false;
        };
        for (std::size_t pos = 0; pos < text.size(); ++pos) {
            if (text[pos] == '\n' && (pos + 1 == text.size() || startsRecord(pos + 1))) {
                out.push_back(text.substr(start, pos - start));
                start = pos + 1;
            }
        }
        return out;
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& l : lines())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    std::string text() const { return stream_.str(); }

 private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream stream_;
};

}  // namespace kavel_test
