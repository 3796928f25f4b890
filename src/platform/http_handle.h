// The calling thread's curl handle and what the thread knows of the
// connections that handle keeps. Every request of a thread goes through its
// one handle, so libcurl's connection cache (and a kept connection's
// congestion window and TLS state) serves the thread's next request to the
// same host, whatever client or task it comes from. Internal to the HTTP
// layer (platform/http*.cpp).
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace driveferry::platform::http::detail {

// An easy handle. Move-only; cleans itself up. Set records the first option
// libcurl refused: a request with an option missing is not the request that
// was asked for, so it is not sent.
class EasyHandle {
 public:
  EasyHandle() : handle_(curl_easy_init()) {}
  EasyHandle(EasyHandle&&) noexcept = default;
  EasyHandle& operator=(EasyHandle&&) noexcept = default;

  CURL* get() const { return handle_.get(); }

  // Clears every option but keeps the connection cache and TLS sessions,
  // which is the point of keeping a handle.
  void Reset() {
    curl_easy_reset(handle_.get());
    failed_ = CURLE_OK;
  }

  template <typename T>
  bool Set(CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(handle_.get(), option, value);
    if (code != CURLE_OK && failed_ == CURLE_OK) {
      failed_ = code;
      failed_option_ = option;
    }
    return code == CURLE_OK;
  }
  // Empty when every option was taken.
  std::string SetError() const {
    if (failed_ == CURLE_OK) return "";
    return "cannot set curl option " + std::to_string(static_cast<int>(failed_option_)) + ": " +
           curl_easy_strerror(failed_);
  }

  CURLcode Perform() { return curl_easy_perform(handle_.get()); }
  long Info(CURLINFO info) const {
    long value = 0;
    if (curl_easy_getinfo(handle_.get(), info, &value) != CURLE_OK) return 0;
    return value;
  }

 private:
  struct Deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, Deleter> handle_;
  CURLcode failed_ = CURLE_OK;
  CURLoption failed_option_{};
};

// One handle per thread, for the life of the thread, and what the thread
// knows of the connections the handle keeps: for each origin (scheme, host
// and port), when the last whole reply from it ended on a connection that
// stayed open, that connection's HTTP version and how many requests it has
// carried. A thread sends one request at a time, so the handle keeps at most
// one connection per origin, and the entry is about that one.
class ThreadState {
 public:
  struct Kept {
    std::string origin;
    std::chrono::steady_clock::time_point replied_at;
    long version = 0;   // CURL_HTTP_VERSION_*
    long requests = 0;  // carried by the connection, one stream each over HTTP/2
  };

  EasyHandle* handle() { return handle_.get() == nullptr ? nullptr : &handle_; }

  // The kept connection to `origin` if it delivered a whole reply no more
  // than kKeptAliveSeconds before `now`, else nullptr.
  const Kept* RepliedRecently(const std::string& origin,
                              std::chrono::steady_clock::time_point now) const {
    for (const Kept& k : kept_) {
      if (k.origin == origin) {
        return now - k.replied_at <= std::chrono::duration<double>(kKeptAliveSeconds) ? &k
                                                                                       : nullptr;
      }
    }
    return nullptr;
  }
  // After a request to `origin` that went on its kept connection or made a
  // new one (`connected`): `open` when a whole reply came and the connection
  // stayed open; else what was known of it is dropped.
  void Note(const std::string& origin, bool open, bool connected, long version,
            std::chrono::steady_clock::time_point now) {
    auto it = std::find_if(kept_.begin(), kept_.end(),
                           [&](const Kept& k) { return k.origin == origin; });
    if (!open) {
      if (it != kept_.end()) kept_.erase(it);
      return;
    }
    if (it == kept_.end()) {
      // A handle keeps a handful of connections; so does this.
      if (kept_.size() >= kMaxKeptOrigins) kept_.erase(kept_.begin());
      it = kept_.insert(kept_.end(), Kept{origin, now, version, 0});
    }
    it->replied_at = now;
    it->version = version;
    it->requests = connected ? 1 : it->requests + 1;
  }

 private:
  static constexpr size_t kMaxKeptOrigins = 8;
  EasyHandle handle_;
  std::vector<Kept> kept_;
};

inline ThreadState& Thread() {
  thread_local ThreadState state;
  return state;
}

}  // namespace driveferry::platform::http::detail
