// The process log: timestamped lines on standard error, and the few lines the
// program prints on standard output. Every module logs through here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace driveferry::platform {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), the message, and a line break
// when the message lacks one. Each line is one write, so lines of different
// threads never interleave.
void Log(std::string_view message);

// Prints one line on standard output (a line break is added).
void Print(std::string_view line);

// Tests capture whole log lines (prefix and line break included) through a
// sink; an empty function restores standard error. Not for production use.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

// "%.2f" as the log lines print it: two decimals, and "NaN", "+Inf", "-Inf"
// for the values that are not finite.
std::string FormatFixed2(double value);

}  // namespace driveferry::platform
