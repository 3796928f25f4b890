/*
 * Keeps the innermost context of each thread in a thread-local pointer; each context remembers the
 * one it replaced, so nested contexts form a stack. Observe splits a message into prefix, tag and
 * text, notes errors and words the follow-up. Contexts must end in reverse order of their
 * construction and on the thread that built them, because the destructor puts the saved pointer
 * back.
 */
#include "platform/log_context.h"

#include <utility>

namespace driveferry::platform {
namespace {

thread_local LogContext* current = nullptr;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

LogContext::LogContext(std::string prefix, std::string note)
    : prefix_(std::move(prefix)), note_(std::move(note)), outer_(current) {
  current = this;
}

LogContext::~LogContext() { current = outer_; }

LogContext* LogContext::Current() { return current; }

std::string LogContext::Observe(std::string_view message) {
  const bool own = message.substr(0, prefix_.size()) == prefix_;
  std::string_view rest = own ? message.substr(prefix_.size()) : message;
  std::string_view tag;
  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find(']');
    if (end != std::string_view::npos) tag = rest.substr(0, end + 1);
  }
  const bool error = tag == "[ERROR]" || tag == "[Error]";
  if (error) {
    ++errors_;
    last_error_ = std::string(Trim(rest.substr(tag.size())));
  }
  // A follow-up begins with the prefix itself, so observing one would not produce another.
  if (own) return "";
  const char* level = error ? "[Error] " : tag == "[WARN]" ? "[WARN] " : "[Info] ";
  return prefix_ + level + note_;
}

}  // namespace driveferry::platform
