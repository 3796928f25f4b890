#!/usr/bin/env node
// Microsoft's Graph JavaScript SDK (@microsoft/microsoft-graph-client, from
// the npm registry, installed by tests/sdk/install) run against the emulator:
// a client nobody here wrote, so that where the emulator's Graph departs from
// what Microsoft's own client expects, a case here fails.
//
//   node conformance.js --emulator PATH --case NAME     one case (CTest runs each)
//   node conformance.js --emulator PATH --list          the case names
//
// Exit status: 0 passed, 1 failed, 77 skipped (the SDK is not installed).
//
// Graph is https and the SDK adds the access token only to https URLs of
// the hosts it knows (graph.microsoft.com, or the client's customHosts): the
// driver fronts the emulator with a TLS server of its own on 127.0.0.1
// (a throw-away self-signed certificate, trusted through NODE_EXTRA_CA_CERTS
// in a child process), passing every byte on and turning the upload URLs the
// emulator names (http://localhost:EPORT/_upload/...) into https URLs on the
// front's port, still under the upload host name. Client: customHosts
// {"127.0.0.1"}, so the SDK sends the token to Graph and, by the host, none
// to the upload URLs, as it does with graph.microsoft.com and Graph's upload hosts.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const https = require("node:https");
const os = require("node:os");
const path = require("node:path");

const kSkip = 77;
const kTaskToken = "sdk-task-token";
const kMiB = 1024 * 1024;
const kFragment = 320 * 1024;

function SdkDir() {
  if (process.env.DRIVEFERRY_SDK_DIR) return process.env.DRIVEFERRY_SDK_DIR;
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache");
  return path.join(cache, "driveferry", "graph-sdk");
}

function LoadSdk() {
  try {
    return require(path.join(SdkDir(), "node_modules", "@microsoft", "microsoft-graph-client"));
  } catch (e) {
    return null;
  }
}

function Args() {
  const args = { emulator: "", case: "", list: false };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--emulator") args.emulator = argv[++i];
    else if (argv[i] === "--case") args.case = argv[++i];
    else if (argv[i] === "--list") args.list = true;
    else throw new Error("unknown argument " + argv[i]);
  }
  return args;
}

function Bytes(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < n; ++i) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The emulator program with `options`, on a free port of 127.0.0.1, over a
// scratch directory, behind the TLS front.
class Peer {
  static async Start(emulatorBin, options = []) {
    const p = new Peer();
    p.dir = fs.mkdtempSync(path.join(os.tmpdir(), "driveferry-sdk-"));
    p.drive = path.join(p.dir, "drive");
    p.child = childProcess.spawn(
      emulatorBin,
      ["--quiet", "--drive", p.drive, "--site", p.dir, "--token", kTaskToken, ...options],
      { stdio: ["ignore", "pipe", "inherit"] });
    p.port = await new Promise((resolve, reject) => {
      let out = "";
      p.child.stdout.on("data", (d) => {
        out += d;
        const m = /listening [^\s]+:(\d+)/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      p.child.on("exit", (code) => reject(new Error("emulator exited with " + code)));
    });
    p.front = await Front(p.port);
    p.frontPort = p.front.address().port;
    return p;
  }

  Graph() { return `https://127.0.0.1:${this.frontPort}/v1.0`; }

  async Get(target, headers = {}) {
    return new Promise((resolve, reject) => {
      http.get({ host: "127.0.0.1", port: this.port, path: target, headers }, (res) => {
        let body = "";
        res.on("data", (d) => (body += d));
        res.on("end", () => resolve({ status: res.statusCode, body }));
      }).on("error", reject);
    });
  }
  async Status() { return JSON.parse((await this.Get("/_emulator/status")).body); }
  // An access token as the task server hands it out in a storage policy.
  async PolicyToken() {
    const r = await this.Get("/api/getPolicy?id=1", { Authorization: "Bearer " + kTaskToken });
    return JSON.parse(JSON.parse(r.body).sk).token.data.access_token;
  }
  Stored(itemPath) {
    const p = path.join(this.drive, itemPath);
    return fs.existsSync(p) ? fs.readFileSync(p) : null;
  }

  async Stop() {
    this.front.close();
    this.front.closeAllConnections();
    const gone = new Promise((r) => this.child.once("exit", r));
    this.child.kill("SIGTERM");
    await gone;
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The TLS front: every request passed to the emulator as it came, every
// reply passed back; upload URLs in replies moved onto the front's port as
// https. A reply that breaks off breaks off here too.
function Front(emulatorPort) {
  const server = https.createServer({ key: Front.key, cert: Front.cert }, (req, res) => {
    // Replies come back plain, so that their upload URLs can be rewritten.
    const headers = { ...req.headers };
    delete headers["accept-encoding"];
    const up = http.request(
      { host: "127.0.0.1", port: emulatorPort, method: req.method, path: req.url, headers },
      (reply) => {
        const type = reply.headers["content-type"] || "";
        if (!type.startsWith("application/json")) {
          res.writeHead(reply.statusCode, reply.headers);
          reply.pipe(res);
          reply.on("aborted", () => res.destroy());
          reply.on("error", () => res.destroy());
          return;
        }
        let body = "";
        reply.setEncoding("latin1");
        reply.on("data", (d) => (body += d));
        reply.on("error", () => res.destroy());
        reply.on("aborted", () => res.destroy());
        reply.on("end", () => {
          if (!reply.complete) return res.destroy();
          const port = server.address().port;
          body = body.replace(new RegExp(`"http://([^/":]+):${emulatorPort}/_upload/`, "g"),
                              `"https://$1:${port}/_upload/`);
          const headers = { ...reply.headers, "content-length": Buffer.byteLength(body, "latin1") };
          res.writeHead(reply.statusCode, headers);
          res.end(body, "latin1");
        });
      });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl program into `dir`.
function MakeCertificate(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  childProcess.execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  return { key, cert };
}

// The SDK's client with its default middleware (authentication, retry,
// redirect, telemetry), Graph at the front, the token from `token()`.
function Client(sdk, peer, token) {
  return sdk.Client.initWithMiddleware({
    authProvider: { getAccessToken: async () => token() },
    baseUrl: `https://127.0.0.1:${peer.frontPort}/`,
    defaultVersion: "v1.0",
    customHosts: new Set(["127.0.0.1"]),
  });
}

// The large file upload task of the SDK for `content` at `dir/name`.
async function LargeTask(sdk, client, content, name, options = {}) {
  const file = new sdk.FileUpload(content, name, content.length);
  return sdk.OneDriveLargeFileUploadTask.createTaskWithFileObject(client, file, {
    fileName: name, path: "/sdk", ...options,
  });
}

// What the SDK rejects with when Graph refused: a GraphError (statusCode,
// code) from its requests, the error body itself ({"error": {"code"}}, no
// status) from a range of its upload task, which reads ranges raw.
function Refusal(status, code) {
  return (e) => {
    if (e && e.error && e.statusCode === undefined) return e.error.code === code;
    return e && e.statusCode === status && e.code === code;
  };
}

function RangeEvents(status, number = 1) {
  return status.session_log[number - 1].events.filter((e) => e.startsWith("range"));
}

// Every case: (sdk, emulatorBin) => Promise; throws on failure.
const kCases = {
  // A simple upload: PUT of the content, 201 with the driveItem (its size and
  // hashes), then again: 200, the same item replaced.
  async SimpleUpload(sdk, bin) {
    const peer = await Peer.Start(bin);
    try {
      const token = await peer.PolicyToken();
      const client = Client(sdk, peer, () => token);
      const content = Bytes(100 * 1024, 1);
      const item = await client.api("/me/drive/root:/sdk/small.bin:/content")
        .header("Content-Type", "application/octet-stream").put(content);
      assert.equal(item.name, "small.bin");
      assert.equal(item.size, content.length);
      assert.ok(item.file.hashes.quickXorHash);
      assert.deepEqual(peer.Stored("sdk/small.bin"), content);
      const again = Bytes(5000, 2);
      const replaced = await client.api("/me/drive/root:/sdk/small.bin:/content")
        .header("Content-Type", "application/octet-stream").put(again);
      assert.equal(replaced.id, item.id);
      assert.deepEqual(peer.Stored("sdk/small.bin"), again);
      const got = await client.api("/me/drive/root:/sdk/small.bin").get();
      assert.equal(got.size, again.length);
    } finally {
      await peer.Stop();
    }
  },

  // The default range size (5 MiB, 16 fragments of 320 KiB) on a 12 MiB file:
  // three ranges, no token on any (the upload host is not Graph's), on a
  // Business drive too: the SDK's session item carries the behaviour, the
  // name and the description, never fileSize.
  async LargeDefaultRanges(sdk, bin) {
    for (const options of [[], ["--business"]]) {
      const peer = await Peer.Start(bin, options);
      try {
        const token = await peer.PolicyToken();
        const client = Client(sdk, peer, () => token);
        const content = Bytes(12 * kMiB, 3);
        const progress = [];
        const task = await LargeTask(sdk, client, content, "big.bin", {
          conflictBehavior: "replace",
          uploadEventHandlers: { progress: (r) => progress.push([r.minValue, r.maxValue]) },
        });
        assert.ok(task.getUploadSession().url.startsWith(`https://localhost:${peer.frontPort}/_upload/`));
        const result = await task.upload();
        assert.equal(result.responseBody.size, content.length);
        assert.deepEqual(peer.Stored("sdk/big.bin"), content);
        assert.deepEqual(progress, [[0, 5 * kMiB - 1], [5 * kMiB, 10 * kMiB - 1],
                                    [10 * kMiB, 12 * kMiB - 1]]);
        const status = await peer.Status();
        assert.deepEqual(RangeEvents(status), ["range 202", "range 202", "range 201"]);
        assert.equal(status.uploads[0].via, "session");
      } finally {
        await peer.Stop();
      }
    }
  },

  // Custom range sizes: the SDK rounds one above 320 KiB down to a multiple
  // of it, which Graph takes; one below 320 KiB it leaves as it is, and
  // Graph (documented: every fragment but the last a multiple of 320 KiB)
  // refuses its first range with 400: the SDK's upload then fails.
  async LargeCustomRanges(sdk, bin) {
    const peer = await Peer.Start(bin);
    try {
      const token = await peer.PolicyToken();
      const client = Client(sdk, peer, () => token);
      const content = Bytes(2 * kMiB + 12345, 4);
      const task = await LargeTask(sdk, client, content, "custom.bin", { rangeSize: 1000000 });
      assert.equal(task.options.rangeSize, 3 * kFragment);
      await task.upload();
      assert.deepEqual(peer.Stored("sdk/custom.bin"), content);
      assert.deepEqual(RangeEvents(await peer.Status()), ["range 202", "range 202", "range 201"]);

      const small = await LargeTask(sdk, client, content, "small-ranges.bin", { rangeSize: 100000 });
      assert.equal(small.options.rangeSize, 100000);
      await assert.rejects(small.upload(), Refusal(400, "invalidRequest"));
      assert.equal(peer.Stored("sdk/small-ranges.bin"), null);
    } finally {
      await peer.Stop();
    }
  },

  // A range cut off (the connection reset half-way, nothing taken) or whose
  // reply is lost (taken): the upload fails; resume() asks the session where
  // it stands (nextExpectedRanges) and goes on from there to the whole file.
  async ResumeAfterACutRange(sdk, bin) {
    for (const fault of ["range:2=reset-after:100K", "range:2=lose-reply"]) {
      const peer = await Peer.Start(bin, ["--fault", fault]);
      try {
        const token = await peer.PolicyToken();
        const client = Client(sdk, peer, () => token);
        const content = Bytes(3 * kFragment * 3 + 777, 5);
        const task = await LargeTask(sdk, client, content, "resumed.bin",
                                     { rangeSize: 3 * kFragment });
        await assert.rejects(task.upload());
        const status = await task.getStatus();
        const taken = fault.endsWith("lose-reply") ? 6 * kFragment : 3 * kFragment;
        assert.deepEqual(status.nextExpectedRanges, [`${taken}-`]);
        const result = await task.resume();
        assert.equal(result.responseBody.size, content.length);
        assert.deepEqual(peer.Stored("sdk/resumed.bin"), content);
      } finally {
        await peer.Stop();
      }
    }
  },

  // cancel(): 204, the session gone (its URL 404); before any range, and
  // after a range that failed half-way.
  async Cancel(sdk, bin) {
    const peer = await Peer.Start(bin, ["--fault", "range:2=status:500"]);
    try {
      const token = await peer.PolicyToken();
      const client = Client(sdk, peer, () => token);
      const content = Bytes(3 * kFragment * 2, 6);
      const first = await LargeTask(sdk, client, content, "never.bin");
      assert.equal((await first.cancel()).status, 204);
      assert.equal(await first.upload(), undefined);  // a cancelled task sends nothing

      const second = await LargeTask(sdk, client, content, "half.bin", { rangeSize: 3 * kFragment });
      await assert.rejects(second.upload(), Refusal(500, "injectedFault"));
      assert.equal((await second.cancel()).status, 204);
      await assert.rejects(second.getStatus(), Refusal(404, "itemNotFound"));
      const status = await peer.Status();
      assert.deepEqual(status.session_log.map((s) => [s.state, s.events]), [
        ["cancelled", ["cancel 204"]],
        ["cancelled", ["range 202", "range 500", "cancel 204", "status 404"]],
      ]);
      assert.equal(peer.Stored("sdk/half.bin"), null);
      assert.equal(peer.Stored("sdk/never.bin"), null);
    } finally {
      await peer.Stop();
    }
  },

  // The SDK's conflict behaviours (its default is rename) on a path that
  // holds an item: fail gets 409 at the last range and stores nothing,
  // replace keeps the item's id (200), rename stores beside it (201).
  async ConflictBehaviours(sdk, bin) {
    const peer = await Peer.Start(bin);
    try {
      const token = await peer.PolicyToken();
      const client = Client(sdk, peer, () => token);
      const old = Bytes(1000, 7);
      const item = await client.api("/me/drive/root:/sdk/c.bin:/content")
        .header("Content-Type", "application/octet-stream").put(old);
      const content = Bytes(kFragment + 10, 8);

      const fail = await LargeTask(sdk, client, content, "c.bin", { conflictBehavior: "fail" });
      await assert.rejects(fail.upload(), Refusal(409, "nameAlreadyExists"));
      assert.deepEqual(peer.Stored("sdk/c.bin"), old);
      assert.equal((await fail.cancel()).status, 204);

      const renamed = await (await LargeTask(sdk, client, content, "c.bin")).upload();
      assert.equal(renamed.responseBody.name, "c 1.bin");
      assert.deepEqual(peer.Stored("sdk/c 1.bin"), content);

      const replaced = await (await LargeTask(sdk, client, content, "c.bin",
                                              { conflictBehavior: "replace" })).upload();
      assert.equal(replaced.responseBody.id, item.id);
      assert.deepEqual(peer.Stored("sdk/c.bin"), content);
    } finally {
      await peer.Stop();
    }
  },

  // 429 and 503 with Retry-After go through the SDK's retry handler: the
  // session request, the status GET and the item GET are sent again after
  // the wait Graph named. (The handler never resends a range: its body is
  // a stream to it; a throttled range fails the upload, and resume() goes on.)
  async ThrottlingThroughTheRetryHandler(sdk, bin) {
    const peer = await Peer.Start(bin, [
      "--fault", "session:1=status:429,retry-after:1",
      "--fault", "sessionStatus:1=status:503,retry-after:1",
      "--fault", "item:1=status:429,retry-after:1",
      "--fault", "range:2=status:429,retry-after:1",
    ]);
    try {
      const token = await peer.PolicyToken();
      const client = Client(sdk, peer, () => token);
      const content = Bytes(3 * kFragment * 2 + 5, 9);
      let start = Date.now();
      const task = await LargeTask(sdk, client, content, "throttled.bin", { rangeSize: 3 * kFragment });
      assert.ok(Date.now() - start >= 1000, "the session request was resent before Retry-After");
      await assert.rejects(task.upload(), Refusal(429, "injectedFault"));
      start = Date.now();
      const result = await task.resume();  // its status GET is retried after 503
      assert.ok(Date.now() - start >= 1000);
      assert.equal(result.responseBody.size, content.length);
      start = Date.now();
      const got = await client.api("/me/drive/root:/sdk/throttled.bin").get();
      assert.ok(Date.now() - start >= 1000);
      assert.equal(got.size, content.length);
      const counts = (await peer.Status()).counters.requests;
      assert.equal(counts.session, 2);
      assert.equal(counts.sessionStatus, 2);
      assert.equal(counts.item, 2);
    } finally {
      await peer.Stop();
    }
  },

  // What the SDK keys its token on is the host: were upload URLs on Graph's
  // own host, it would send the token along and Graph would refuse the
  // range with 401. (The emulator's default puts them on another host name.)
  async TokenStaysOffTheUploadHost(sdk, bin) {
    const peer = await Peer.Start(bin, ["--upload-host", "127.0.0.1"]);
    try {
      const token = await peer.PolicyToken();
      const client = Client(sdk, peer, () => token);
      const task = await LargeTask(sdk, client, Bytes(1000, 10), "same-host.bin");
      assert.ok(task.getUploadSession().url.startsWith(`https://127.0.0.1:${peer.frontPort}/`));
      await assert.rejects(task.upload(), Refusal(401, "unauthenticated"));
    } finally {
      await peer.Stop();
    }
  },

  // Access tokens that expire: Graph answers 401 InvalidAuthenticationToken,
  // which the SDK passes on (it never retries a 401); a client that asks its
  // auth provider again gets a fresh token from a new storage policy.
  async ExpiredTokenAndAFreshOne(sdk, bin) {
    const peer = await Peer.Start(bin, ["--token-ttl", "1"]);
    try {
      let token = await peer.PolicyToken();
      const client = Client(sdk, peer, () => token);
      await client.api("/me/drive/root:/sdk/t.bin:/content")
        .header("Content-Type", "application/octet-stream").put(Bytes(10, 11));
      await sleep(1300);
      await assert.rejects(client.api("/me/drive/root:/sdk/t.bin").get(),
                           Refusal(401, "InvalidAuthenticationToken"));
      token = await peer.PolicyToken();
      const got = await client.api("/me/drive/root:/sdk/t.bin").get();
      assert.equal(got.size, 10);
    } finally {
      await peer.Stop();
    }
  },
};

async function Main() {
  const args = Args();
  if (args.list) {
    console.log(Object.keys(kCases).join("\n"));
    return 0;
  }
  const sdk = LoadSdk();
  if (!sdk) {
    console.log(`skipped: the Graph SDK is not installed in ${SdkDir()} (run tests/sdk/install)`);
    return kSkip;
  }
  const run = kCases[args.case];
  if (!run) throw new Error("unknown case " + args.case);
  // The certificate must be trusted when the process starts: the case runs
  // in a child that has it.
  if (!process.env.DRIVEFERRY_SDK_CERT_DIR) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "driveferry-sdk-tls-"));
    try {
      const { cert } = MakeCertificate(dir);
      const r = childProcess.spawnSync(process.execPath, process.argv.slice(1), {
        stdio: "inherit",
        env: { ...process.env, DRIVEFERRY_SDK_CERT_DIR: dir, NODE_EXTRA_CA_CERTS: cert },
      });
      return r.status === null ? 1 : r.status;
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  Front.key = fs.readFileSync(path.join(process.env.DRIVEFERRY_SDK_CERT_DIR, "key.pem"));
  Front.cert = fs.readFileSync(path.join(process.env.DRIVEFERRY_SDK_CERT_DIR, "cert.pem"));
  await run(sdk, args.emulator);
  console.log(`${args.case}: passed`);
  return 0;
}

Main().then((code) => process.exit(code), (e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
