// Reads the framework's log lines back: "YYYYMMDD HH:MM:SS.uuuuuu UTC TID LEVEL [func] msg -
// file:line", the function name only at TRACE and DEBUG.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace testing_support
{
struct LogLine
{
    std::chrono::system_clock::time_point time;
    std::string level;  // as written, e.g. "WARN " or "ERROR"
    std::string function;
    std::string message;
    std::string file;
    int line{0};
};

inline std::optional<LogLine> parseLogLine(const std::string &text)
{
    static const std::regex format(
        R"(^(\d{4})(\d{2})(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) UTC \d+ )"
        R"((TRACE|DEBUG|INFO |WARN |ERROR|FATAL) (\[([^\]]+)\] )?(.*) - ([^ /]+):(\d+)$)");
    std::smatch m;
    if (!std::regex_match(text, m, format))
        return std::nullopt;
    LogLine line;
    line.level = m[8];
    const bool named = m[9].matched;
    if (named != (line.level == "TRACE" || line.level == "DEBUG"))
        return std::nullopt;
    line.function = m[10];
    line.message = m[11];
    line.file = m[12];
    line.line = std::stoi(m[13]);
    std::tm utc{};
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    line.time = std::chrono::system_clock::from_time_t(timegm(&utc)) +
                std::chrono::microseconds(std::stoll(m[7]));
    return line;
}
}  // namespace testing_support
