// The process log: timestamped lines on standard error, and the few lines the
// program prints on standard output. Every module logs through here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace driveferry::platform {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), the message, and a line break
// when the message lacks one. Each line is one write, so lines of different
// threads never interleave. Every registered secret in the message is
// replaced by "[redacted]" first.
void Log(std::string_view message);

// Registers a value that must never reach the log: the task server token, a
// OneDrive access token, a policy's "ak" and "sk". From now on every log line
// shows "[redacted]" wherever the value appears. Values shorter than
// kMinSecretLength are ignored: a one- or two-letter "secret" would blank out
// ordinary words and digits of every line and protects nothing. Safe from any
// thread. At most kMaxSecrets values are kept; beyond that the oldest
// registered without `keep_forever` are dropped first (access tokens expire
// within hours; the task server token is registered with `keep_forever`).
inline constexpr size_t kMinSecretLength = 4;
inline constexpr size_t kMaxSecrets = 1024;
void RegisterSecret(std::string_view value, bool keep_forever = false);
// `text` with every registered secret replaced by "[redacted]".
std::string Redact(std::string_view text);
// Forgets every registered secret. For tests only.
void ClearSecretsForTesting();

// Text from outside (a peer's message, a record field, the site information)
// as it may appear inside a log line: control characters (below 0x20, and
// 0x7f) print as "?", so a line break or an escape sequence cannot end our
// line and forge the next; secrets are redacted; and text longer than
// kMaxOutsideText bytes is cut there, followed by "... (N bytes left out)".
inline constexpr size_t kMaxOutsideText = 4096;
std::string OutsideText(std::string_view text);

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
