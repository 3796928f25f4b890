/*
 * Runs the upload worker against a local emulator and checks what both did. A Scenario lays out a
 * site under its own root, describes tasks as JSON, starts the emulator on them, writes the
 * worker's configuration from the address the emulator printed, and polls the emulator's status
 * document until a condition holds. Calls go in that order: tasks first, then StartEmulator, which
 * records expected digests and a snapshot of the site, then StartWorker. CheckCommon ends both
 * processes and compares status, output and site with those records. RunFaultCase takes one task
 * down this whole path under injected faults.
 */
#include "e2e/harness.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "support/wait.h"

namespace driveferry::testing {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// The Add functions write these four strings into a task's "kind" and ExpectedOf matches on them;
// a task of another kind gets no expected digest, so a success reported for it fails CheckStatus.
constexpr const char* kSingle = "uploadSingleToOnedrive";
constexpr const char* kRemote = "UploadRegularRemoteDownloadFileToOnedrive";
constexpr const char* kChunks = "uploadChunksToOnedrive";
constexpr const char* kLarge = "UploadLargeRemoteDownloadFileToOnedrive";
// The storage policy's "ak" as the emulator hands it out.
constexpr const char* kPolicyAk = "emulator-client-secret";

// A running SHA-256 that can be fed from memory and from several files in turn, so that chunks
// digest as the one file they make up. It owns its OpenSSL context, hence no copying: a copy would
// free the same context twice.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Adds a file's bytes; false when it cannot be read.
  bool UpdateFile(const std::string& path, uint64_t& size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> buffer(1 << 20);
    // The last read usually comes up short and sets the fail bit together with eof, so the bytes
    // counted by gcount must be added before the loop tests the stream again.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      size_t got = static_cast<size_t>(in.gcount());
      Update(buffer.data(), got);
      // Added to, not set: ExpectedOf passes the same counter for each chunk and gets the total
      // length.
      size += got;
    }
    // The loop also ends on a read error; only reaching the end of the file counts as having
    // digested it.
    return in.eof();
  }
  // Finishes the digest, so it is called once, after the last Update. Each byte gives two digits,
  // high half first: 0x3a becomes "3a".
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(hex[md[i] >> 4]);
      out.push_back(hex[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string RandomHex(size_t digits) {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < digits; ++i) out.push_back(hex[rd() & 15]);
  return out;
}

// Creates missing parent directories, which the Add functions rely on for paths such as
// src/3/name. The stream closes on return, so the bytes are handed to the system before a process
// that reads the file is started.
void WriteAll(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  // Goes back one newline more than the lines asked for, because the first one found is normally
  // the one that ends the text. For "a\nb\nc\n" and 2 lines it stops at offsets 5, 3 and 1, and
  // the text from offset 2 is "b\nc\n".
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Failures recorded so far in the running test; a test may run several
// scenarios, and each reports only its own.
int FailuresSoFar() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no result to count.
  if (info == nullptr) return 0;
  const ::testing::TestResult* result = info->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++n;
  }
  return n;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  // A text shorter than the prefix compares unequal and does not throw, since position 0 is valid
  // even in an empty string.
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Digest d;
  d.Update(bytes.data(), bytes.size());
  return d.Hex();
}

std::string FileSha256(const std::string& path) {
  Digest d;
  uint64_t size = 0;
  // An unreadable file gives "", which no real digest equals, so a comparison against an expected
  // digest fails.
  if (!d.UpdateFile(path, size)) return "";
  return d.Hex();
}

// Counts the entries of the process's fd directory in /proc. An error at opening or part way
// through gives -1 and not a partial count.
int64_t OpenFds(pid_t pid) {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The number is followed by a unit; stoll skips the blanks before it and stops at the first
    // character that is not a digit. A process without this line, or one that is gone, gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Scenario: the site

Scenario::Scenario() : root_(dir_.path()) {
  fs::create_directories(site() + "/public/uploads/chunks");
  fs::create_directories(root_ + "/src");
  fs::create_directories(root_ + "/worker");
  // Taken as a baseline, so that failures of an earlier scenario in the same test neither keep
  // this one's files nor print its log.
  failures_at_start_ = FailuresSoFar();
  // The random digits make both tokens new for each scenario, so CheckSecrets finding one in the
  // output means that this run printed it.
  token_ = "e2e-task-token-" + RandomHex(24);
  access_token_ = "e2e-access-token-" + RandomHex(24);
}

Scenario::~Scenario() {
  // The processes are stopped before the directory's fate is decided, because they run in it and
  // write their logs there. The variable below keeps the files whatever its value, even when the
  // test passed.
  worker_.Stop();
  emulator_.Stop();
  if (FailuresSoFar() > failures_at_start_ || std::getenv("DRIVEFERRY_E2E_KEEP") != nullptr) {
    std::fprintf(stderr, "e2e: files and logs kept in %s\n", root_.c_str());
    dir_.Keep();
  }
}

std::string Scenario::SourceFile(const std::string& name, std::string_view bytes) {
  std::string path = root_ + "/src/" + name;
  WriteAll(path, bytes);
  return path;
}

std::string Scenario::UploadFile(const std::string& save_path, const std::string& objname,
                                 std::string_view bytes) {
  std::string path = site() + "/public/uploads/" + save_path + "/" + objname;
  WriteAll(path, bytes);
  return path;
}

std::string Scenario::ChunkFile(const std::string& name, std::string_view bytes) {
  std::string path = site() + "/public/uploads/chunks/" + name + ".chunk";
  WriteAll(path, bytes);
  return path;
}

// Keeps an id that the task brings along and otherwise gives it the next free one. The counter
// stays above the highest id seen: after a task with id 7 the next is 8, while a later explicit id
// 2 leaves it at 8.
int64_t Scenario::AddTask(nlohmann::json task) {
  if (!task.contains("id")) task["id"] = next_id_;
  int64_t id = task["id"].get<int64_t>();
  next_id_ = std::max(next_id_, id + 1);
  tasks_.push_back(std::move(task));
  return id;
}

int64_t Scenario::AddSingle(const std::string& save_path, const std::string& objname,
                            std::string_view bytes) {
  UploadFile(save_path, objname, bytes);
  return AddTask({{"kind", kSingle}, {"savePath", save_path}, {"objname", objname}});
}

int64_t Scenario::AddRemote(const std::string& save_path, const std::string& objname,
                            std::string_view bytes) {
  // The directory is named after next_id_, which AddTask will hand to this task a moment later, so
  // two tasks with the same objname get separate source files. The file must therefore be written
  // before AddTask moves the counter.
  std::string file = SourceFile(std::to_string(next_id_) + "/" + objname, bytes);
  return AddTask({{"kind", kRemote}, {"file", file}, {"savePath", save_path}, {"objname", objname}});
}

int64_t Scenario::AddChunks(const std::string& save_path, const std::string& objname,
                            const std::vector<std::string>& pieces) {
  nlohmann::json names = nlohmann::json::array();
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Chunk names carry the id that AddTask is about to give: two pieces of task 3 are "t3-0" and
    // "t3-1". The order of the list is the order in which ExpectedOf digests them.
    std::string name = "t" + std::to_string(next_id_) + "-" + std::to_string(i);
    ChunkFile(name, pieces[i]);
    names.push_back(name);
  }
  return AddTask({{"kind", kChunks}, {"chunks", names}, {"savePath", save_path}, {"objname", objname}});
}

int64_t Scenario::AddLarge(const std::string& save_path, const std::string& objname,
                           std::string_view bytes) {
  std::string file = SourceFile(std::to_string(next_id_) + "/" + objname, bytes);
  return AddTask({{"kind", kLarge}, {"file", file}, {"savePath", save_path}, {"objname", objname}});
}

// The bytes a task should end up as in the drive, digested here from the
// site as the test laid it out, apart from the emulator's own digest.
std::optional<Scenario::Expected> Scenario::ExpectedOf(const nlohmann::json& task) const {
  const std::string kind = task.value("kind", "");
  std::vector<std::string> paths;
  if (kind == kSingle) {
    paths.push_back(task.contains("file") ? task["file"].get<std::string>()
                                          : site() + "/public/uploads/" +
                                                task.value("savePath", "emulator") + "/" +
                                                task.value("objname", ""));
  } else if (kind == kRemote || kind == kLarge) {
    // An originPath in the task wins over file, so a test can make the two differ.
    paths.push_back(task.value("originPath", task.value("file", "")));
  } else if (kind == kChunks) {
    for (const auto& name : task.value("chunks", nlohmann::json::array())) {
      paths.push_back(site() + "/public/uploads/chunks/" + name.get<std::string>() + ".chunk");
    }
  } else {
    return std::nullopt;
  }
  Digest d;
  Expected e;
  for (const std::string& p : paths) {
    // One missing or unreadable piece makes the whole result empty: there is no complete source,
    // and CheckStatus then treats a reported success as wrong. A chunk task with an empty list
    // still gets a result, the digest of zero bytes.
    if (!fs::is_regular_file(p) || !d.UpdateFile(p, e.size)) return std::nullopt;
  }
  e.sha256 = d.Hex();
  return e;
}

// Records what lies below the site and the source directory, keyed by path; the two top
// directories themselves are not entries. Regular files are read in full for their digest, so the
// cost grows with the size of the test data.
Snapshot Scenario::TakeSnapshot() const {
  Snapshot out;
  for (const std::string& top : {site(), root_ + "/src"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string path = it->path().string();
      struct stat st {};
      // lstat describes a symbolic link itself and not its target. An entry that vanished since
      // the iterator saw it is left out.
      if (::lstat(path.c_str(), &st) != 0) continue;
      FileState f;
      f.directory = S_ISDIR(st.st_mode);
      // A directory's own size depends on the file system and says nothing about its content, so
      // it is recorded as 0.
      f.size = f.directory ? 0 : static_cast<uint64_t>(st.st_size);
      f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (S_ISREG(st.st_mode)) f.sha256 = FileSha256(path);
      out[path] = f;
    }
  }
  return out;
}

// Tells the scenario that the test itself changed, added or removed this path, so that CheckSite
// accepts it. Only the path and its parent are refreshed; other differences stay visible. The path
// must be spelled as TakeSnapshot spells it, starting with the same root.
void Scenario::Touched(const std::string& path) {
  Snapshot now = TakeSnapshot();
  // The parent is included because adding or removing an entry changes the directory's
  // modification time, which is part of its recorded state.
  for (const std::string& p : {path, fs::path(path).parent_path().string()}) {
    auto it = now.find(p);
    if (it == now.end()) {
      snapshot_.erase(p);
    } else {
      snapshot_[p] = it->second;
    }
  }
}

// ---------------------------------------------------------------------------
// Scenario: running

bool Scenario::LaunchEmulator(const EmulatorConfig& config, const nlohmann::json& tasks) {
  // Counted before anything can fail, so each launch has its own numbered task and output files
  // and EmulatorOutput can collect them all from 1 up to this number.
  ++emulator_runs_;
  const std::string n = std::to_string(emulator_runs_);
  const std::string task_file = root_ + "/tasks-" + n + ".json";
  WriteAll(task_file, tasks.dump(2));
  std::vector<std::string> argv = {DRIVEFERRY_EMULATOR_BIN, "--site", site(), "--drive", drive(),
                                   "--tasks", task_file, "--token", token_, "--access-token",
                                   access_token_, "--port", std::to_string(config.port)};
  if (config.lenient) argv.push_back("--lenient");
  if (config.quiet) argv.push_back("--quiet");
  argv.insert(argv.end(), config.options.begin(), config.options.end());
  for (const std::string& f : config.faults) {
    argv.push_back("--fault");
    argv.push_back(f);
  }
  const std::string out = root_ + "/emulator-" + n + ".out";
  const std::string err = root_ + "/emulator-" + n + ".err";
  // A port just given up may take a moment to be free again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string error = emulator_.Start(argv, root_, out, err);
    if (!error.empty()) {
      ADD_FAILURE() << error;
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadFile(out);
      size_t at = text.find("listening ");
      size_t end = text.find('\n', at);
      if (at != std::string::npos && end != std::string::npos) {
        std::string where = text.substr(at + 10, end - at - 10);
        size_t colon = where.rfind(':');
        port_ = std::stoi(where.substr(colon + 1));
        base_url_ = "http://" + where;
        return true;
      }
      // An emulator that has ended will print nothing more, so the rest of the 30 seconds is not
      // waited out.
      if (!emulator_.Running()) break;
      std::this_thread::sleep_for(20ms);
    }
    if (emulator_.Running()) break;  // neither up nor ended: give up
    if (config.port == 0) break;     // not a busy fixed port: retrying cannot help
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the emulator did not start:\n" << ReadFile(err);
  emulator_.Stop();
  return false;
}

nlohmann::json Scenario::TasksFor(const std::vector<int64_t>& ids) const {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& t : tasks_) {
    // No ids means all tasks. Otherwise the order is that in which the tasks were added, not that
    // of ids, and an id nobody added is passed over.
    if (ids.empty() || std::find(ids.begin(), ids.end(), t["id"].get<int64_t>()) != ids.end()) {
      tasks.push_back(t);
    }
  }
  return tasks;
}

bool Scenario::StartEmulator(const EmulatorConfig& config, const std::vector<int64_t>& ids) {
  // Done before the first launch and for all tasks, not only those in ids, so the digests describe
  // the sources as the test laid them out. A task added after this point has no expected digest
  // unless a test handles it otherwise.
  if (emulator_runs_ == 0) {
    for (const auto& t : tasks_) expected_[t["id"].get<int64_t>()] = ExpectedOf(t);
  }
  if (!LaunchEmulator(config, TasksFor(ids))) return false;
  // The baseline is taken once, with the emulator up and the worker not yet started through the
  // usual order of calls. Later starts keep it, so a change made during an earlier run is still
  // found at the end.
  if (!snapshot_taken_) {
    snapshot_ = TakeSnapshot();
    snapshot_taken_ = true;
  }
  return true;
}

bool Scenario::RestartEmulator(const std::vector<int64_t>& ids, const EmulatorConfig& config) {
  StopEmulator();
  // The worker's configuration holds the old address, so the new emulator must listen on the same
  // port; a port set in config is ignored. Expected digests and the snapshot stay those of the
  // first start.
  EmulatorConfig same_port = config;
  same_port.port = port_;
  return LaunchEmulator(same_port, TasksFor(ids));
}

void Scenario::StopEmulator() {
  // The counters and reports are fetched from the running emulator, so they must be saved before
  // it is stopped. CheckEnd later checks each saved document by itself, one per run stopped here.
  if (emulator_.Running()) statuses_.push_back(Status());
  emulator_.Stop();
}

// Writes conf.yaml and starts the worker in its own directory. The emulator must have been started
// before, because base_url_ comes from the address it printed.
bool Scenario::StartWorker(const WorkerConfig& config) {
  std::ostringstream conf;
  conf << "token: \"" << token_ << "\"\n"
       << "api: \"" << (config.api.empty() ? base_url_ + "/api" : config.api) << "\"\n"
       << "graph: \"" << base_url_ << "/v1.0\"\n"
       << "taskNum: " << config.taskNum << "\n"
       << "Duration: " << config.duration << "\n";
  // A setting is left out when the test did not choose it. For the two timeouts here 0 means not
  // chosen, but for graphRetry and stopTimeout 0 is a value to be written and only a negative
  // number leaves them out.
  if (config.stallTimeout > 0) conf << "stallTimeout: " << config.stallTimeout << "\n";
  if (config.connectTimeout > 0) conf << "connectTimeout: " << config.connectTimeout << "\n";
  if (config.graphRetry >= 0) conf << "graphRetry: " << config.graphRetry << "\n";
  if (!config.stateDir.empty()) conf << "stateDir: \"" << config.stateDir << "\"\n";
  if (config.stopTimeout >= 0) conf << "stopTimeout: " << config.stopTimeout << "\n";
  const std::string dir = root_ + "/worker";
  WriteAll(dir + "/conf.yaml", conf.str());
  // As an operator keeps it: it holds the task server's token.
  fs::permissions(dir + "/conf.yaml", fs::perms::owner_read | fs::perms::owner_write);
  std::optional<std::vector<std::string>> env;
  // With extra variables, the list begins with a copy of this process's whole environment and the
  // extras follow it.
  if (!config.env.empty()) {
    env.emplace();
    for (char** e = environ; *e != nullptr; ++e) env->push_back(*e);
    env->insert(env->end(), config.env.begin(), config.env.end());
  }
  std::string error =
      worker_.Start({DRIVEFERRY_BIN}, dir, dir + "/stdout.txt", dir + "/stderr.txt", env);
  if (!error.empty()) {
    ADD_FAILURE() << error;
    return false;
  }
  return true;
}

void Scenario::StopWorker() { worker_.Stop(); }

// Gives an empty object for each way of failing: nothing launched yet, no connection, a status
// other than 200, or a body that is not JSON. Callers can therefore poll with it while the
// emulator is down.
nlohmann::json Scenario::Status() const {
  if (port_ == 0) return nlohmann::json::object();
  httplib::Client client(base_url_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(20, 0);
  auto res = client.Get("/_emulator/status");
  if (!res || res->status != 200) return nlohmann::json::object();
  // The false argument turns a parse error into a discarded value where the default would throw.
  nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  return doc.is_discarded() ? nlohmann::json::object() : doc;
}

bool Scenario::WaitFor(const std::function<bool(const nlohmann::json&)>& done,
                       std::chrono::seconds timeout) {
  return WaitUntil(
      [&] {
        nlohmann::json status = Status();
        // An empty document means that no answer came, so the condition is not asked and polling
        // goes on until the timeout.
        return !status.empty() && done(status);
      },
      timeout, 100ms);
}

// Waits until each chosen task in the status has a report, or until the worker has ended. True is
// thus no proof of a report, and ids absent from the status are not noticed; the caller still
// compares Reports.
bool Scenario::WaitForReports(std::chrono::seconds timeout, const std::vector<int64_t>& ids) {
  return WaitFor(
      [&](const nlohmann::json& status) {
        for (const auto& t : status.value("tasks", nlohmann::json::array())) {
          int64_t id = t["id"].get<int64_t>();
          if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
          if (t["reports"].empty()) return !worker_.Running();  // no use waiting for a dead worker
        }
        return true;
      },
      timeout);
}

uint64_t Scenario::Requests(const nlohmann::json& status, const std::string& kind) {
  if (!status.contains("counters")) return 0;
  // A kind that was never requested has no entry and counts as 0.
  return status["counters"]["requests"].value(kind, uint64_t{0});
}

// Returns a pointer into the caller's document, so that document must outlive it; a temporary from
// Status() must not be passed while the result is kept.
const nlohmann::json* Scenario::Task(const nlohmann::json& status, int64_t id) {
  if (!status.contains("tasks")) return nullptr;
  for (const auto& t : status["tasks"]) {
    if (t["id"].get<int64_t>() == id) return &t;
  }
  return nullptr;
}

std::vector<std::string> Scenario::Reports(const nlohmann::json& status, int64_t id) {
  const nlohmann::json* t = Task(status, id);
  if (t == nullptr) return {};
  return (*t)["reports"].get<std::vector<std::string>>();
}

// ---------------------------------------------------------------------------
// Scenario: output

std::string Scenario::ReadOutput(const std::string& name) const { return ReadFile(root_ + "/" + name); }

std::string Scenario::WorkerStdout() const { return ReadOutput("worker/stdout.txt"); }
std::string Scenario::WorkerLog() const { return ReadOutput("worker/stderr.txt"); }

std::vector<std::string> Scenario::WorkerMessages() const {
  std::vector<std::string> out;
  std::istringstream in(WorkerLog());
  for (std::string line; std::getline(in, line);) {
    // Cuts a fixed 20 characters from the front of each line; a line shorter than that is kept
    // whole.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

size_t Scenario::CountInLog(std::string_view text) const {
  const std::string log = WorkerLog();
  size_t n = 0;
  // Moving on by one character counts overlapping matches as well: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool Scenario::WaitForLog(std::string_view text, std::chrono::seconds timeout, size_t n) const {
  return WaitUntil([&] { return CountInLog(text) >= n; }, timeout, 50ms);
}

std::string Scenario::EmulatorOutput() const {
  std::string all;
  for (int i = 1; i <= emulator_runs_; ++i) {
    all += ReadOutput("emulator-" + std::to_string(i) + ".out");
    all += ReadOutput("emulator-" + std::to_string(i) + ".err");
  }
  return all;
}

// ---------------------------------------------------------------------------
// Scenario: the common checks

void Scenario::CheckCommon() { CheckEnd(true); }
void Scenario::CheckCommonAfterExit() { CheckEnd(false); }

// Ends the scenario and runs the shared checks. Whether the worker still runs must be asked before
// StopWorker, after which the answer would say nothing.
void Scenario::CheckEnd(bool worker_should_run) {
  if (worker_should_run) {
    EXPECT_TRUE(worker_.Running()) << "the worker ended; its log ends with:\n"
                                   << Tail(WorkerLog(), 30);
  } else {
    EXPECT_FALSE(worker_.Running()) << "the worker should have ended by itself";
  }
  // The worker goes first, while the emulator can still answer and count its last requests;
  // StopEmulator then saves a status that includes them. The output and the site are read after
  // both have ended, when neither can change them any more.
  StopWorker();
  StopEmulator();
  for (const nlohmann::json& status : statuses_) CheckStatus(status);
  CheckSecrets();
  CheckSite();
  if (FailuresSoFar() > failures_at_start_) {
    ADD_FAILURE() << "worker log (last lines):\n" << Tail(WorkerLog(), 40);
  }
}

void Scenario::CheckStatus(const nlohmann::json& status) {
  if (!status.contains("tasks")) {
    ADD_FAILURE() << "no status document from the emulator";
    return;
  }
  EXPECT_TRUE(status["other_reports"].empty())
      << "reports for tasks never handed out: " << status["other_reports"].dump();
  // The emulator's own count of reports that contradict what it stores.
  EXPECT_EQ(status.value("false_successes", 0), 0) << "false successes by the emulator's count";
  EXPECT_EQ(status.value("false_failures", 0), 0) << "false failures by the emulator's count";

  for (const auto& t : status["tasks"]) {
    const int64_t id = t["id"].get<int64_t>();
    SCOPED_TRACE("task " + std::to_string(id));
    const auto reports = t["reports"].get<std::vector<std::string>>();
    if (repeat_allowed_.count(id) != 0 && reports.size() == 2 && reports[0] == reports[1]) {
      // The one repeat the protocol cannot avoid, allowed by the scenario.
    } else {
      EXPECT_LE(reports.size(), 1u) << "more than one report: " << t["reports"].dump();
    }
    if (!reports.empty() && reports.back() == "error") {
      // OneDrive holds what the task was to put there: the failure is false.
      const auto& up = t["uploaded"];
      EXPECT_FALSE(up.is_object() && up.value("matches_source", false))
          << "reported failed, but the item is stored whole at " << t["target"];
    }
    // What follows concerns claimed successes only; a task without a report, or with only errors,
    // is done here.
    if (std::find(reports.begin(), reports.end(), "success") == reports.end()) continue;

    // A success must be backed by the whole file with the source's digest.
    const auto expected = expected_.count(id) != 0 ? expected_.at(id) : std::nullopt;
    const auto& up = t["uploaded"];
    if (!expected) {
      ADD_FAILURE() << "reported done, but there was no source to upload";
      continue;
    }
    if (up.is_null() || t["source"].is_null()) {
      ADD_FAILURE() << "reported done, but nothing was stored at " << t["target"];
      continue;
    }
    // Three digests must agree: the one made here before the run, the emulator's for the uploaded
    // bytes, and the emulator's for its source. Using the separate one means that a mistake in the
    // emulator's own comparison cannot hide a bad upload.
    EXPECT_EQ(up["size"].get<uint64_t>(), expected->size);
    EXPECT_EQ(up["sha256"].get<std::string>(), expected->sha256);
    EXPECT_EQ(t["source"]["sha256"].get<std::string>(), expected->sha256);
    EXPECT_TRUE(up["matches_source"].get<bool>());
    if (!up["stored"].get<std::string>().empty()) {
      EXPECT_EQ(FileSha256(up["stored"].get<std::string>()), expected->sha256)
          << "the stored file differs from what the emulator digested";
    }
  }

  // A session the worker never learnt of (its opening reply was lost or cut
  // short) cannot be cancelled; every other one that did not complete must
  // have been.
  size_t unknown_to_worker = 0;
  for (const auto& f : status.value("faults", nlohmann::json::array())) {
    const std::string instruction = f.value("instruction", "");
    if (f.value("kind", "") == "session" && (instruction.find("lose-reply") != std::string::npos ||
                                             instruction.find("cut") != std::string::npos)) {
      ++unknown_to_worker;
    }
  }
  size_t left_open = 0;
  // A session that took ranges and did not complete was given up: the worker
  // must have cancelled it, after its last range.
  for (const auto& s : status.value("session_log", nlohmann::json::array())) {
    SCOPED_TRACE("session " + s["path"].get<std::string>() + " " + s["events"].dump());
    const auto events = s["events"].get<std::vector<std::string>>();
    int64_t last_range = -1;
    int64_t first_cancel = -1;
    // Keeps the last range and the first successful cancel. Events "range 202", "range 500",
    // "cancel 204" give 1 and 2, which passes; "range 202", "cancel 204", "range 202" give 2 and
    // 1, which fails, and so does a missing cancel, left at -1.
    for (size_t i = 0; i < events.size(); ++i) {
      if (StartsWith(events[i], "range ")) last_range = static_cast<int64_t>(i);
      if (events[i] == "cancel 204" && first_cancel < 0) first_cancel = static_cast<int64_t>(i);
    }
    // A session without a range is not held to the cancel rule one by one; if still open it is
    // counted and set against the allowance after the loop.
    if (last_range < 0) {
      if (s["state"] == "open") ++left_open;
      continue;
    }
    // An expired session is gone at Graph: there is nothing left to cancel;
    // nor is there when the worker was told it completed (a fault's reply).
    if (s["state"] == "completed" || s["state"] == "expired") continue;
    if (events[last_range] == "range 201" || events[last_range] == "range 200") continue;
    EXPECT_EQ(s["state"], "cancelled") << "a session whose ranges failed was left open";
    EXPECT_GT(first_cancel, last_range) << "ranges were sent after the cancel";
  }
  EXPECT_LE(left_open, unknown_to_worker + unknown_sessions_allowed_)
      << "sessions opened and left open without a range: " << left_open;
}

void Scenario::CheckSecrets() {
  struct Output {
    std::string name;
    std::string text;
  };
  std::vector<Output> outputs = {{"worker stdout", WorkerStdout()},
                                 {"worker stderr", WorkerLog()},
                                 {"emulator output", EmulatorOutput()}};
  // The policy's "sk" is the credential record's JSON text; any part of it
  // printed would carry its key names.
  const std::vector<std::string> secrets = {token_, access_token_, kPolicyAk, "\"access_token\"",
                                            "ext_expires_in"};
  for (const Output& out : outputs) {
    for (const std::string& secret : secrets) {
      // The message shows at most 12 characters of the secret. Both tokens begin with a fixed text
      // longer than that, so none of their random digits reach the test output.
      EXPECT_EQ(out.text.find(secret), std::string::npos)
          << "a secret (" << secret.substr(0, 12) << "...) in the " << out.name;
    }
  }
}

void Scenario::CheckSite() {
  // Without a successful StartEmulator there is no baseline, and comparing with an empty one would
  // report each file as added.
  if (!snapshot_taken_) return;
  Snapshot now = TakeSnapshot();
  for (const auto& [path, before] : snapshot_) {
    auto it = now.find(path);
    if (it == now.end()) {
      ADD_FAILURE() << "removed from the site: " << path;
    } else if (!(it->second == before)) {
      ADD_FAILURE() << "changed in the site: " << path;
    }
  }
  // The first loop walks the old entries and so cannot see new ones; this one finds paths that
  // exist only now.
  for (const auto& [path, after] : now) {
    if (snapshot_.count(path) == 0) ADD_FAILURE() << "added to the site: " << path;
  }
}

// ---------------------------------------------------------------------------
// One task under faults

std::string TestName(std::string_view name) {
  // Builds a name from letters, digits and underscores, as GoogleTest asks of parameterised tests.
  // Each run of other characters becomes one underscore, dropped at either end: "lose reply (x2)"
  // becomes "lose_reply_x2". Names that differ only in punctuation come out the same.
  std::string out;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

void RunFaultCase(const FaultCase& c, const TaskMaker& make) {
  SCOPED_TRACE(c.name);
  Scenario s;
  const int64_t id = make(s);
  EmulatorConfig e;
  e.faults = c.faults;
  e.lenient = c.lenient;
  e.options = c.emulator_options;
  // A failed ASSERT returns from this function at once, skipping the checks below; the Scenario's
  // destructor still stops what was started.
  ASSERT_TRUE(s.StartEmulator(e));
  WorkerConfig w;
  w.taskNum = 1;
  w.stallTimeout = c.stallTimeout;
  w.graphRetry = c.graphRetry;
  ASSERT_TRUE(s.StartWorker(w));
  if (c.want.empty()) {
    // No report will be taken: wait for the worker to have tried to give it.
    EXPECT_TRUE(s.WaitFor(
        [&](const nlohmann::json& st) {
          return Scenario::Requests(st, "setSuccess") + Scenario::Requests(st, "setError") > 0;
        },
        c.timeout));
  } else {
    EXPECT_TRUE(s.WaitForReports(c.timeout));
  }
  for (const std::string& text : c.log) {
    EXPECT_TRUE(s.WaitForLog(text, 10s)) << "not in the log: " << text;
  }
  // Requests sent after the report (the cancel follows the failure report)
  // may still be on their way: wait for the counts before comparing them.
  s.WaitFor(
      [&](const nlohmann::json& st) {
        for (const auto& [kind, n] : c.requests) {
          if (Scenario::Requests(st, kind) < n) return false;
        }
        for (const auto& [kind, n] : c.at_least) {
          if (Scenario::Requests(st, kind) < n) return false;
        }
        return true;
      },
      10s);
  const nlohmann::json status = s.Status();
  const std::vector<std::string> want =
      c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want};
  EXPECT_EQ(Scenario::Reports(status, id), want);
  for (const auto& [kind, n] : c.requests) {
    EXPECT_EQ(Scenario::Requests(status, kind), n) << kind;
  }
  for (const auto& [kind, n] : c.at_least) {
    EXPECT_GE(Scenario::Requests(status, kind), n) << kind;
  }
  // Comes last because it stops both processes; Status would return an empty object afterwards.
  s.CheckCommon();
}

}  // namespace driveferry::testing
