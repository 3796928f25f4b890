/*
 * Turns the command-line words into one Options value and supplies the help text and the default
 * host name for upload URLs. Parsing fills a local Options in a single pass: each word is split
 * into a name and an optional attached value, then matched in one if/else chain. Errors come back
 * as text, and the caller's Options is assigned only after the whole line has passed, so a failed
 * parse leaves it as it was. The help flag is written as soon as it is met, so callers have to
 * look at the error text first.
 */
#include "emulator/options.h"

#include <charconv>

namespace driveferry::emulator {

std::string Usage() {
  // The defaults named in this text are typed by hand, not read from Options. A changed
  // initialiser there needs the same change here.
  return R"(usage: driveferry-emulator [options]

A task server and a Microsoft Graph stand-in in one process, for running the
worker end to end on one machine. Prints "listening ADDRESS:PORT" on start.

  --address ADDR       address to listen on (default 127.0.0.1)
  --port N             port; 0 picks a free one (default 0)
  --prefix PATH        path of the task server endpoints (default /api): the
                       worker's "api" setting is http://ADDR:PORT/api
  --token TEXT         bearer token the task server expects (default emulator-token)
  --access-token TEXT  bearer token Graph expects; handed out in every storage
                       policy (default emulator-access-token)
  --site DIR           the site's storage root, reported as "basePath"
                       (default: the working directory)
  --tasks FILE         task file (JSON); without one the queue is empty
  --drive DIR          where uploaded items are stored
  --discard            count and hash uploads, store nothing (no --drive needed)
  --lenient            accept ranges that are not multiples of 320 KiB
  --simple-max BYTES   largest content PUT; larger ones get 413 once their body
                       arrived (default 250000000; 0: no limit)
  --session-ttl S      seconds an upload session lives after its creation and
                       after each range it took (default 86400; 0: for ever)
  --business           OneDrive for Business: a second open session on the same
                       path gets 409 nameAlreadyExists, a session item with
                       fileSize, size or @odata.type gets 400, and
                       nextExpectedRanges are closed ranges ("N-M")
  --quota BYTES        the drive holds at most BYTES; an upload beyond gets 507
                       quotaLimitReached (default 0: no limit)
  --token-ttl S        access tokens expire S seconds after they were handed
                       out (401); every storage policy carries a fresh one
                       (default 0: never)
  --token-rotate S     every access token handed out so far expires each S
                       seconds, whatever its lifetime (default 0: never)
  --upload-host NAME   host name of upload URLs (default: the address under
                       another name, localhost for 127.0.0.1)
  --allow-empty-session  accept a session for 0 bytes and "bytes 0--1/0"
  --session-conflict C   what a session does when its path holds an item and its
                       request names no behaviour: fail (default), replace, rename
  --throttle N         429 with Retry-After once an access token made N requests
                       in the last second (default 0: never)
  --requeue-after S    hand out again a task not reported S seconds after it
                       was handed out, as a site does with a task it takes for
                       stalled (default 0: each task once)
  --fault RULE         fault instruction, repeatable: KIND:WHICH=ACTION[,ACTION...]
                       KIND   basicInfo getList getPolicy setSuccess setError
                              content session range sessionStatus cancel item
                       WHICH  N | N-M | N+ | *   (requests of that kind, from 1)
                       ACTION status:CODE  body:TEXT (takes the rest)  retry-after:S
                              header:NAME:VALUE
                              reset  stall  cut  lose-reply  corrupt  reset-after:SIZE
                              stall-after:SIZE  delay:SECONDS  delay-reply:SECONDS
                              (SIZE: bytes, or with K/M/G)
  --quiet              no request log on standard error
  --help               this text
)";
}

std::string UploadHostFor(const std::string& address) {
  if (address.rfind("127.", 0) == 0 || address == "::1") return "localhost";
  if (address == "localhost") return "127.0.0.1";
  return address;
}

// A repeated option overwrites its earlier value, so the last one wins; --fault is the exception
// and collects.
std::string ParseOptions(const std::vector<std::string>& args, Options& out, bool& help) {
  // Starts from the member defaults, not from what the caller passed in `out`. On success fields
  // without a flag, such as tasks and record_requests, are therefore reset too, and a caller has
  // to set them after parsing.
  Options o;
  help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Splits at the first '=' only, so the rest may hold more of them:
    // "--fault=range:2=status:503" gives the name "--fault" and the value "range:2=status:503".
    // The value is cut out first because the next line shortens the name.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Fetches the option's value, attached or from the next word. Advancing i here keeps the main
    // loop from reading that word as an option. The word is taken even if it starts with a dash,
    // so "--port -1" gets as far as the range check.
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    // A switch takes no value: "--quiet=1" returns false and ends in the error below.
    auto flag = [&](bool& target) {
      target = true;
      return !has_value;
    };

    bool ok = true;
    // Parsing goes on after --help, so a bad word later on the line is still reported as an error.
    if (name == "--help" || name == "-h") {
      help = true;
    } else if (name == "--lenient") {
      ok = flag(o.lenient);
    } else if (name == "--business") {
      ok = flag(o.business);
    } else if (name == "--allow-empty-session") {
      ok = flag(o.empty_session);
    } else if (name == "--simple-max") {
      // The numeric options share this pattern. If take() fails, value is empty and from_chars
      // reports an error as well. Comparing `end` with the end of the text refuses trailing
      // characters such as the K in "10K", and an unsigned target refuses a minus sign.
      ok = take();
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.simple_max);
      ok = ok && ec == std::errc() && end == value.data() + value.size();
    } else if (name == "--session-ttl") {
      ok = take();
      // A floating-point target also takes "1.5" or "1e3". The comparison with 0 refuses negative
      // values and also "nan", for which every ordering comparison is false.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.session_ttl);
      ok = ok && ec == std::errc() && end == value.data() + value.size() && o.session_ttl >= 0;
    } else if (name == "--quota") {
      ok = take();
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.quota);
      ok = ok && ec == std::errc() && end == value.data() + value.size();
    } else if (name == "--token-ttl") {
      ok = take();
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.token_ttl);
      ok = ok && ec == std::errc() && end == value.data() + value.size() && o.token_ttl >= 0;
    } else if (name == "--token-rotate") {
      ok = take();
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.token_rotate);
      ok = ok && ec == std::errc() && end == value.data() + value.size() && o.token_rotate >= 0;
    } else if (name == "--upload-host") {
      // The name becomes the host part of a URL; a slash or a space would end that part early.
      ok = take() && !value.empty() && value.find_first_of("/ ") == std::string::npos;
      o.upload_host = value;
    } else if (name == "--session-conflict") {
      ok = take() && ParseConflict(value, o.session_conflict);
    } else if (name == "--throttle") {
      ok = take();
      // The target is an int, so "2.5" stops at the point and is refused.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.throttle);
      ok = ok && ec == std::errc() && end == value.data() + value.size() && o.throttle >= 0;
    } else if (name == "--requeue-after") {
      ok = take();
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.requeue_after);
      ok = ok && ec == std::errc() && end == value.data() + value.size() && o.requeue_after >= 0;
    } else if (name == "--discard") {
      ok = flag(o.discard);
    } else if (name == "--quiet") {
      ok = flag(o.quiet);
    } else if (name == "--address") {
      ok = take() && !value.empty();
      o.address = value;
    } else if (name == "--port") {
      ok = take();
      // from_chars guards only the range of int; 70000 parses and is then refused by the port
      // limits. 0 passes and asks for a free port.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.port);
      ok = ok && ec == std::errc() && end == value.data() + value.size() && o.port >= 0 &&
           o.port <= 65535;
    } else if (name == "--prefix") {
      // Brings the prefix to one form, with a leading slash and no trailing one, so that it can be
      // appended directly to the base URL: "api/" and "/api" both become "/api", and "/" becomes
      // empty.
      ok = take();
      while (!value.empty() && value.back() == '/') value.pop_back();
      if (!value.empty() && value.front() != '/') value.insert(value.begin(), '/');
      o.prefix = value;
    } else if (name == "--token") {
      ok = take();
      o.token = value;
    } else if (name == "--access-token") {
      ok = take();
      o.access_token = value;
    } else if (name == "--site") {
      ok = take() && !value.empty();
      o.site_dir = value;
    } else if (name == "--drive") {
      ok = take() && !value.empty();
      o.drive_dir = value;
    } else if (name == "--tasks") {
      ok = take() && !value.empty();
      o.task_file = value;
    } else if (name == "--fault") {
      // Returns its own messages, since a fault rule can fail in more ways than the general text
      // below could tell. Rules are kept in command-line order.
      if (!take()) return "--fault needs an instruction";
      Fault f;
      if (auto err = ParseFault(value, f); !err.empty()) return err;
      o.faults.push_back(std::move(f));
    } else {
      // Words without dashes end up here too. An attached value has already been cut off, so the
      // message shows the name alone.
      return "unknown option " + name;
    }
    // One check serves the whole chain. A branch may have stored a bad value in `o` by now, which
    // does no harm because `o` is dropped on return.
    if (!ok) return "bad or missing value for " + name;
  }
  // Can be decided only after the loop, as --drive and --discard may stand anywhere on the line.
  // Help needs neither.
  if (!help && o.drive_dir.empty() && !o.discard) return "give --drive DIR or --discard";
  out = std::move(o);
  return {};
}

}  // namespace driveferry::emulator
