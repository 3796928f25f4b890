/*
 * Checks the file layer against the real file system: opening and reading through File, whole-file
 * reads, StatPath, BufferedReader on top of an open File, and the check for exhausted descriptors.
 * Failures come back as text, with the empty string for success, so most tests compare the exact
 * message. Files are made in a scratch directory per test, and many tests walk a table of cases
 * under SCOPED_TRACE so that a failure names its case. The last test changes a limit of the whole
 * process and has to put it back before it judges its results.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace driveferry::platform {
namespace {

using driveferry::testing::Bytes;
using driveferry::testing::TempDir;

// F_GETFD changes nothing and fails on a number that is not open. The kernel hands out freed
// numbers again, so a check that a descriptor is closed must come before the next open.
bool FdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileTest, OpenFailuresNameOperationPathAndReason) {
  TempDir dir;
  std::string file = dir.Write("plain.txt", "x");
  std::string unreadable = dir.Write("secret.txt", "x");
  ::chmod(unreadable.c_str(), 0);
  struct Case {
    std::string path;
    std::string want;
    // Root may read a file of mode 0, so the permission case has no failure to show when the tests
    // run as root.
    bool skip_as_root;
  } cases[] = {
      {dir.path() + "/missing.bin", "open " + dir.path() + "/missing.bin: No such file or directory",
       false},
      {dir.path(), "open " + dir.path() + ": is a directory", false},
      {file + "/below", "open " + file + "/below: Not a directory", false},
      {unreadable, "open " + unreadable + ": Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.skip_as_root && ::geteuid() == 0) continue;
    File f;
    // An error leaves the File passed in closed, besides naming the operation, the path and the
    // reason.
    EXPECT_EQ(File::Open(c.path, f), c.want);
    EXPECT_FALSE(f.is_open());
  }
}

TEST(FileTest, ReadSeekPositionAndRemaining) {
  TempDir dir;
  std::string content = Bytes(10000);
  std::string path = dir.Write("data.bin", content);
  File f;
  ASSERT_EQ(File::Open(path, f), "");
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.path(), path);
  EXPECT_EQ(f.Position(), 0);
  EXPECT_EQ(f.RemainingSize(), 10000);

  ASSERT_TRUE(f.Seek(9000));
  EXPECT_EQ(f.Position(), 9000);
  EXPECT_EQ(f.RemainingSize(), 1000);
  std::string buf(4096, '\0');
  std::string error;
  // A read may return less than was asked: 4096 bytes are wanted, but 10000 - 9000 = 1000 are
  // left. The next read returns 0, which means the end and not an error.
  EXPECT_EQ(f.Read(buf.data(), buf.size(), &error), 1000);
  EXPECT_EQ(buf.substr(0, 1000), content.substr(9000));
  EXPECT_EQ(f.Read(buf.data(), buf.size(), &error), 0);
  EXPECT_EQ(f.RemainingSize(), 0);

  // Past the end: nothing remains, and reads report the end, not a failure.
  ASSERT_TRUE(f.Seek(20000));
  // The difference 10000 - 20000 would be negative; it is reported as 0, since -1 stands for a
  // file that is not open.
  EXPECT_EQ(f.RemainingSize(), 0);
  EXPECT_EQ(f.Read(buf.data(), buf.size(), &error), 0);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(f.Seek(-1));
}

// Only a regular file opens, and opening never waits: a FIFO without a
// writer would block open(2) for ever, /dev/zero has no end, /dev/null and
// the files of /proc would go out as empty items.
TEST(FileTest, OnlyRegularFilesOpenAndOpeningNeverBlocks) {
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {"/proc/self/status", "open /proc/self/status: not a regular file"},
      {"/sys/kernel/mm/transparent_hugepage/enabled",
       "open /sys/kernel/mm/transparent_hugepage/enabled: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Not every system has each of these paths, the one under /sys above all; a missing one would
    // give another error text.
    if (!StatPath(c.path).exists) continue;
    File f;
    EXPECT_EQ(File::Open(c.path, f), c.want);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.size(), -1);
    std::string whole;
    // Reading a whole file must refuse the same paths with the same words, or it could wait on the
    // FIFO or read /dev/zero without end.
    EXPECT_EQ(ReadWholeFile(c.path, whole), c.want);
  }
}

// The size is taken from the open descriptor: a file replaced under its
// path after opening still reports the size of what is being read.
TEST(FileTest, SizeIsThatOfTheOpenFile) {
  TempDir dir;
  std::string path = dir.Write("a.bin", "12345");
  File f;
  ASSERT_EQ(File::Open(path, f), "");
  EXPECT_EQ(f.size(), 5);
  // Removing the name first makes the next Write create a new file. The old one lives on without a
  // name as long as f holds it open, still 5 bytes long.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  dir.Write("a.bin", "much longer than five bytes");
  EXPECT_EQ(f.size(), 5);
  EXPECT_EQ(f.RemainingSize(), 5);
  File moved = std::move(f);
  EXPECT_EQ(moved.size(), 5);
  // A file that was moved from reports -1 like a closed one, not the size it had before.
  EXPECT_EQ(f.size(), -1);
  moved.Close();
  EXPECT_EQ(moved.size(), -1);
}

TEST(FileTest, CloseIsIdempotentAndMovesTransferOwnership) {
  TempDir dir;
  std::string path = dir.Write("a.txt", "abc");
  File a;
  ASSERT_EQ(File::Open(path, a), "");
  int fd = a.fd();

  File b(std::move(a));
  EXPECT_FALSE(a.is_open());
  // The same number shows that the move hands over the descriptor itself and does not duplicate
  // it.
  EXPECT_EQ(b.fd(), fd);
  EXPECT_EQ(b.path(), path);

  File c;
  c = std::move(b);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(c.fd(), fd);
  EXPECT_TRUE(FdIsOpen(fd));

  // Assigning over an open file closes the old descriptor.
  File d;
  ASSERT_EQ(File::Open(path, d), "");
  int fd_d = d.fd();
  d = std::move(c);
  // Checked at once, while nothing has been opened that could have been given the number again.
  EXPECT_FALSE(FdIsOpen(fd_d));
  EXPECT_EQ(d.fd(), fd);

  d.Close();
  EXPECT_FALSE(d.is_open());
  EXPECT_FALSE(FdIsOpen(fd));
  // A second Close must not reach close(2) with the old number, which by then could belong to
  // another file of the process.
  d.Close();
  std::string error;
  char ch;
  EXPECT_EQ(d.Read(&ch, 1, &error), -1);
  EXPECT_FALSE(error.empty());
  // -1 tells a closed file from an open one at its start or end, where 0 is a true answer.
  EXPECT_EQ(d.Position(), -1);
  EXPECT_EQ(d.RemainingSize(), -1);
}

TEST(FileTest, DestructorClosesDescriptor) {
  TempDir dir;
  std::string path = dir.Write("a.txt", "abc");
  int fd;
  {
    File f;
    ASSERT_EQ(File::Open(path, f), "");
    fd = f.fd();
    EXPECT_TRUE(FdIsOpen(fd));
    // With close-on-exec set, a program started by this process does not inherit the open file.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_FALSE(FdIsOpen(fd));
}

TEST(FileTest, ReadWholeFile) {
  TempDir dir;
  std::string big = Bytes(200000);
  // The old text shows that the result replaces what the string held and is not appended to it.
  std::string out = "stale";
  EXPECT_EQ(ReadWholeFile(dir.Write("big.bin", big), out), "");
  EXPECT_EQ(out, big);
  EXPECT_EQ(ReadWholeFile(dir.Write("empty", ""), out), "");
  EXPECT_EQ(out, "");
  // The call before left the string empty, so it is filled again; otherwise the check that a
  // failure clears it would prove nothing.
  out = "stale";
  EXPECT_EQ(ReadWholeFile(dir.path() + "/conf.yaml", out),
            "open " + dir.path() + "/conf.yaml: No such file or directory");
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadWholeFile(dir.path(), out), "open " + dir.path() + ": is a directory");
}

// A path that leads nowhere is an answer and not an error: a missing file, a dangling link and a
// path below a plain file give exists = false with no text. A loop of links is different, as
// nothing can be said about its target, so it carries an error. Links are followed, so size and
// mode are those of the target.
TEST(FileTest, StatPath) {
  TempDir dir;
  std::string file = dir.Write("f.bin", Bytes(1234));
  std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string dangling = dir.path() + "/dangling";
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
  std::string loop = dir.path() + "/loop";
  // The link names itself, so following it ends in ELOOP.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);

  struct Case {
    std::string path;
    bool exists;
    int64_t size;
    std::string error;
  } cases[] = {
      {file, true, 1234, ""},
      {link, true, 1234, ""},
      {dir.path() + "/missing", false, 0, ""},
      {dangling, false, 0, ""},
      {file + "/below", false, 0, ""},
      {loop, false, 0, "stat " + loop + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileStatus st = StatPath(c.path);
    EXPECT_EQ(st.exists, c.exists);
    EXPECT_EQ(st.size, c.size);
    EXPECT_EQ(st.error, c.error);
  }
  EXPECT_TRUE(StatPath(dir.path()).exists);

  // The permission bits, through a link too (start-up checks conf.yaml's).
  for (mode_t mode : {0640, 0604, 0755}) {
    // The trace prints the mode in decimal: 0640 appears as 416.
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    // Equality holds only if the file type bits are masked off; the raw st_mode of a regular file
    // with mode 0640 is 0100640.
    EXPECT_EQ(StatPath(file).mode, mode);
    EXPECT_EQ(StatPath(link).mode, mode);
  }
}

TEST(BufferedReaderTest, ReadFullSequences) {
  TempDir dir;
  // Three buffers of 4096 and a rest of 100, 12388 bytes together, so the cases can end a read on
  // a buffer edge, across one, or in the short last piece.
  std::string content = Bytes(3 * 4096 + 100);
  std::string path = dir.Write("d.bin", content);
  struct Case {
    std::string name;
    std::vector<size_t> reads;
  } cases[] = {
      {"small pieces", {1, 10, 4095, 3, 5000}},
      {"exact buffer", {4096, 4096, 4096, 100}},
      {"one big read", {3 * 4096 + 100}},
      {"small then big", {7, 10000, 2000}},
      {"zero length", {0, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f;
    ASSERT_EQ(File::Open(path, f), "");
    BufferedReader reader(f);
    size_t at = 0;
    for (size_t n : c.reads) {
      std::string buf(n, '\0');
      ASSERT_EQ(reader.ReadFull(buf.data(), n), "");
      ASSERT_EQ(buf, content.substr(at, n));
      // Each read must go on exactly where the one before ended; a byte lost or given twice
      // between buffer and file would shift the later comparisons.
      at += n;
    }
  }
}

TEST(BufferedReaderTest, LargeReadIntoEmptyBufferBypassesBuffer) {
  TempDir dir;
  std::string content = Bytes(100000);
  std::string path = dir.Write("d.bin", content);
  File f;
  ASSERT_EQ(File::Open(path, f), "");
  BufferedReader reader(f);
  std::string buf(50000, '\0');
  ASSERT_EQ(reader.ReadFull(buf.data(), buf.size()), "");
  EXPECT_EQ(buf, content.substr(0, 50000));
  // A direct read leaves the file exactly where the data ended; a read
  // through the buffer would have run ahead to a 4096-byte boundary.
  EXPECT_EQ(f.Position(), 50000);

  // A small read fills the buffer, which then runs ahead of the caller.
  char one;
  ASSERT_EQ(reader.ReadFull(&one, 1), "");
  EXPECT_EQ(one, content[50000]);
  // The buffer took 4096 bytes for a request of one, so the file stands at 54096 while the caller
  // stands at 50001. Code that uses the File beside its reader must reckon with this.
  EXPECT_EQ(f.Position(), 50000 + 4096);
}

TEST(BufferedReaderTest, EndOfFileBeforeRequestIsAFailure) {
  TempDir dir;
  std::string path = dir.Write("short.bin", Bytes(5000));
  // The sizes lie below the first request, near it, and above the whole file, so the end is met on
  // the direct path as well as inside the buffer.
  for (size_t buffer_size : {size_t{16}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(buffer_size);
    File f;
    ASSERT_EQ(File::Open(path, f), "");
    BufferedReader reader(f, buffer_size);
    std::string buf(4000, '\0');
    ASSERT_EQ(reader.ReadFull(buf.data(), buf.size()), "");
    // 5000 - 4000 = 1000 bytes are left, so 1001 is one too many: a partly filled request counts
    // as a failure, not as a short read.
    EXPECT_EQ(reader.ReadFull(buf.data(), 1001), "unexpected end of file");
    File empty;
    ASSERT_EQ(File::Open(dir.Write("empty", ""), empty), "");
    BufferedReader at_end(empty, buffer_size);
    EXPECT_EQ(at_end.ReadFull(buf.data(), 1), "unexpected end of file");
    // Asking for nothing succeeds even at the end of the file.
    EXPECT_EQ(at_end.ReadFull(buf.data(), 0), "");
  }
}

TEST(BufferedReaderTest, ReadErrorIsPassedOn) {
  // Reading this process's memory at address 0 fails with EIO.
  File f;
  if (File::Open("/proc/self/mem", f) != "") GTEST_SKIP() << "no /proc/self/mem";
  for (size_t n : {size_t{10}, size_t{10000}}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(f.Seek(0));
    BufferedReader reader(f);
    std::string buf(n, '\0');
    EXPECT_EQ(reader.ReadFull(buf.data(), n), "read /proc/self/mem: Input/output error");
  }
}

// With the soft limit just above what is open, a task could not open its
// file and connections: the worker loop takes no task then.
TEST(DescriptorsTest, ExhaustionIsToldBeforeATaskIsTaken) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(DescriptorsExhausted());
  // The lowest descriptor free now tells roughly how many are open.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  // Only the soft limit is lowered; the hard one stays, so the process can raise the soft limit
  // again without privileges.
  struct rlimit low = saved;
  // open returns the lowest free number, so the ones below probe are taken. A limit of probe + 4
  // leaves probe to probe + 3, four descriptors: too few for the 8 asked about below, enough for
  // 2.
  low.rlim_cur = static_cast<rlim_t>(probe + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The answers are kept and judged after the limit is restored, so a failed check cannot leave
  // the rest of the process with four free descriptors.
  const bool with_four = DescriptorsExhausted(8);
  const bool with_two = DescriptorsExhausted(2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(with_four);
  EXPECT_FALSE(with_two);
  EXPECT_FALSE(DescriptorsExhausted());
}

}  // namespace
}  // namespace driveferry::platform
