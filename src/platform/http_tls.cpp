// The process's TLS state (platform/http_tls.h): the CA store made at the
// first TLS connection that needs it and handed to every connection's TLS
// context, and the share of TLS sessions with its locks.
#include "platform/http_tls.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace driveferry::platform::http::detail {

// One set of CA certificates as the process holds it: their store, made at
// the first TLS connection that needs it, and the TLS sessions of the
// connections verified against it. A session is resumed only under the
// certificates it was first verified with.
struct TlsTrust {
  std::string path;
  CURLSH* share = nullptr;  // nullptr: each handle keeps its own sessions
  X509_STORE* store = nullptr;
};

extern "C" {
static void ShareLockCallback(CURL* handle, curl_lock_data data, curl_lock_access access,
                              void* user) noexcept;
static void ShareUnlockCallback(CURL* handle, curl_lock_data data, void* user) noexcept;
static CURLcode SslContextCallback(CURL* handle, void* ssl_ctx, void* user);
}  // extern "C"

namespace {

// --- TLS state shared by every thread -------------------------------------------
// Two things libcurl 7.88 does for every new TLS connection are done once for
// the process instead. It reads and parses the whole CA bundle for each
// connection (its own cache of the store does not apply with a CA directory
// configured, as Debian's libcurl has, and would be one store per thread);
// here the certificates go into one store at the first TLS connection, and
// every connection's TLS context verifies against that store. And TLS
// sessions go into one share, so that a new connection to a host that any
// thread has been to resumes the session instead of a full handshake.
// Connections are not shared: each thread keeps its own (platform/http_handle.h).
class TlsShared {
 public:
  // Made on first use (GlobalInit, before any thread starts); it lives as
  // long as the process, since every thread's handle points at it.
  static TlsShared& Get() {
    static TlsShared* shared = new TlsShared();
    return *shared;
  }

  // The options of one request that draw on the shared state.
  void Apply(EasyHandle& h, Transfer& t, const std::string& ca_file) {
    const std::string& path = ca_file.empty() ? default_ca_file_ : ca_file;
    TlsTrust& trust = TrustOf(path);
    if (trust.share != nullptr) h.Set(CURLOPT_SHARE, trust.share);
    if (!own_store_) {
      // Another TLS library under libcurl: it reads the CA file itself.
      if (!path.empty()) h.Set(CURLOPT_CAINFO, path.c_str());
      return;
    }
    // libcurl loads no CA of its own, and the context callback hands every
    // connection the shared store. Peer and host are verified as before.
    t.trust = &trust;
    h.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    h.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    h.Set(CURLOPT_SSL_CTX_FUNCTION, &SslContextCallback);
    h.Set(CURLOPT_SSL_CTX_DATA, &t);
  }

  // The store of `trust`, made at the first call for it; nullptr with
  // `error` set when it cannot be read. A file is parsed whole; a directory
  // of certificates named by subject hash (openssl rehash) is searched as a
  // chain needs its issuers, each read once and kept in the store.
  X509_STORE* Store(TlsTrust& trust, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (trust.store != nullptr) return trust.store;
    const std::string& path = trust.path;
    struct stat st {};
    X509_STORE* store = stat(path.c_str(), &st) == 0 ? X509_STORE_new() : nullptr;
    const bool loaded =
        store != nullptr && (S_ISDIR(st.st_mode) ? X509_STORE_load_path(store, path.c_str())
                                                 : X509_STORE_load_file(store, path.c_str())) == 1;
    if (!loaded) {
      X509_STORE_free(store);
      error = "cannot read CA certificates from " + path;
      return nullptr;
    }
    // As libcurl sets up its own store: a certificate in the bundle is
    // trusted as it stands, and a chain may end at one that is not a root.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    trust.store = store;
    return store;
  }

  void Lock(curl_lock_data data) { locks_[Index(data)].lock(); }
  void Unlock(curl_lock_data data) { locks_[Index(data)].unlock(); }

 private:
  TlsShared();
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
  // The entry of `path`, made at the first call for it. In a process that
  // keeps to its default there is one.
  TlsTrust& TrustOf(const std::string& path);

  // One lock per kind of data, for every share.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  // libcurl runs on OpenSSL, so its TLS context can be handed our store.
  bool own_store_ = false;
  // $CURL_CA_BUNDLE, else libcurl's built-in directory or bundle.
  std::string default_ca_file_;
  std::mutex mutex_;
  std::deque<TlsTrust> trusts_;  // a deque keeps every entry in place
};

// Called for every new TLS connection once libcurl has made its context:
// the shared store goes in place of the empty one libcurl set up.
CURLcode SetTrustStore(void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = TlsShared::Get().Store(*t->trust, t->tls_error);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // The context takes a reference of its own.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

// libcurl's callbacks: C functions, since a C library calls them.
extern "C" {

// The share's locks: one mutex for each kind of data it holds. A lock
// that cannot be taken leaves nothing safe to go on with: noexcept ends
// the process there rather than unwinding through libcurl.
static void ShareLockCallback(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                              void* user) noexcept {
  static_cast<TlsShared*>(user)->Lock(data);
}

static void ShareUnlockCallback(CURL* /*handle*/, curl_lock_data data, void* user) noexcept {
  static_cast<TlsShared*>(user)->Unlock(data);
}

static CURLcode SslContextCallback(CURL* /*handle*/, void* ssl_ctx, void* user) {
  return Caught(CURLE_SSL_CONNECT_ERROR, [&] { return SetTrustStore(ssl_ctx, user); });
}

}  // extern "C"

namespace {

TlsShared::TlsShared() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  own_store_ = info != nullptr && info->ssl_version != nullptr &&
               std::string_view(info->ssl_version).rfind("OpenSSL/", 0) == 0;
  if (const char* env = std::getenv("CURL_CA_BUNDLE"); env != nullptr && *env != '\0') {
    default_ca_file_ = env;
  } else if (CURL* probe = curl_easy_init(); probe != nullptr) {
    // libcurl's built-in directory, else its bundle: on Debian both hold the
    // same certificates, and from the directory only those a chain needs
    // are read (the whole bundle parsed is ~0.9 MiB of the process).
    char* dir = nullptr;
    char* file = nullptr;
    struct stat st {};
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr &&
        stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      default_ca_file_ = dir;
    } else if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
      default_ca_file_ = file;
    }
    curl_easy_cleanup(probe);
  }
  // Without a file to read, libcurl's own CA settings stay as they are.
  if (default_ca_file_.empty()) own_store_ = false;
}

TlsTrust& TlsShared::TrustOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TlsTrust& trust : trusts_) {
    if (trust.path == path) return trust;
  }
  TlsTrust& trust = trusts_.emplace_back();
  trust.path = path;
  trust.share = curl_share_init();
  if (trust.share != nullptr &&
      (curl_share_setopt(trust.share, CURLSHOPT_LOCKFUNC, &ShareLockCallback) != CURLSHE_OK ||
       curl_share_setopt(trust.share, CURLSHOPT_UNLOCKFUNC, &ShareUnlockCallback) != CURLSHE_OK ||
       curl_share_setopt(trust.share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
       curl_share_setopt(trust.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
           CURLSHE_OK)) {
    curl_share_cleanup(trust.share);
    trust.share = nullptr;
  }
  return trust;
}

}  // namespace

void InitTls() { TlsShared::Get(); }

void ApplyTls(EasyHandle& h, Transfer& t, const std::string& ca_file) {
  TlsShared::Get().Apply(h, t, ca_file);
}

}  // namespace driveferry::platform::http::detail
