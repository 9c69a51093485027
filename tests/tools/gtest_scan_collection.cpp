// quorvik-image scan over a whole collection, as a batch job runs it: the
// JSON lines against each file's own --json, shards that share the inputs
// out, a resumed run after a killed one, and inputs that cannot be read (a
// FIFO, a device, a file without permission, link loops) reported and
// skipped without stopping or hanging the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "media/formats/MfiImage.h"
#include "media/SectorRecords.h"
#include "media/layouts/StandardLayout.h"

namespace fs = std::filesystem;
namespace media = quorvik::media;
using quorvik::testsupport::quoted;
using quorvik::testsupport::runShell;
using quorvik::testsupport::ShellResult;

namespace {

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "file" member of every line, in order.
std::vector<std::string> FilesOf(const std::string& jsonl) {
  std::vector<std::string> out;
  const std::regex re(R"re(^\{"file": "((?:[^"\\]|\\.)*)")re");
  std::istringstream lines(jsonl);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re)) out.push_back(m[1]);
  }
  return out;
}

// The "error" member of the line of `file`, or "(absent)".
std::string ErrorOf(const std::string& jsonl, const std::string& file) {
  std::istringstream lines(jsonl);
  const std::string head = "{\"file\": \"" + file + "\"";
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(head)) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"re("error": ("(?:[^"\\]|\\.)*"|null))re")))
        return m[1];
    }
  return "(absent)";
}

class ScanCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tree = quorvik::testsupport::buildTree();
    if (!tree) GTEST_SKIP() << quorvik::testsupport::kOutsideCtest;
    source = tree->source;
    tool = tree->binary / "tools" / "quorvik-image";
  }
  ShellResult Run(const std::string& args, const std::string& redirect = " 2>/dev/null") {
    return runShell("cd " + quoted(dir) + " && " + quoted(tool) + " " + args + redirect);
  }
  void Make(const std::string& args) { ASSERT_EQ(Run(args, " >/dev/null 2>&1").status, 0) << args; }
  // A diskette with a data CRC error on one sector, as an MFI file.
  void WriteDamaged(const fs::path& p) {
    const auto& l = *media::findLayoutByName("160K");
    media::Diskette d = l.buildDiskette({});
    media::SectorTrack st;
    for (uint8_t r = 1; r <= 8; ++r) {
      media::SectorRecord s;
      s.id = {1, 0, r, 2};
      s.data.assign(512, r);
      s.dataError = r == 4;
      st.sectors.push_back(s);
    }
    d.at(1, 0) = media::buildSectorTrack(st);
    quorvik::testsupport::writeFile(p, media::MfiImage().save(d, {}));
  }
  // A tree of the formats a collection holds: raw, IMD, Extended DSK, SCP,
  // a damaged MFI, a KryoFlux set and a file that is no image.
  void MixedTree() {
    fs::create_directories(dir / "coll" / "sub");
    Make("create coll/a.img --geometry 160K --dos A");
    Make("convert coll/a.img coll/b.imd");
    Make("convert coll/a.img coll/sub/c.edsk");
    Make("convert coll/a.img coll/sub/d.scp");
    WriteDamaged(dir / "coll" / "sub" / "e.mfi");
    std::ofstream(dir / "coll" / "notes.txt") << "box 3, shelf 2\n";
    ASSERT_EQ(runShell("tar -xJf " + quoted(source / "tests/data/flux/sample144-kf-c0-1.tar.xz") +
                       " -C " + quoted(dir / "coll"))
                  .status,
              0);
  }

  fs::path source, tool;
  quorvik::testsupport::ScratchDir scratch{"quorvik-scan-coll"};
  fs::path dir = scratch.path();
};

TEST_F(ScanCollection, JsonLinesEqualTheSingleFileReportOfEachInput) {
  MixedTree();
  const ShellResult r = Run("scan coll --jsonl -j 3 > out.jsonl", " 2>err.txt");
  EXPECT_EQ(r.status, 3) << "the damaged MFI makes it 3";
  const std::string out = ReadText(dir / "out.jsonl");
  // In the order of the walk; the KryoFlux set once, as its folder; the
  // notes not at all.
  EXPECT_EQ(FilesOf(out), (std::vector<std::string>{"coll/a.img", "coll/b.imd", "coll/kf",
                                                    "coll/sub/c.edsk", "coll/sub/d.scp",
                                                    "coll/sub/e.mfi"}));
  EXPECT_EQ(ReadText(dir / "err.txt"), "") << "nothing on stderr but errors, off a terminal";
  const ShellResult check =
      runShell("cd " + quoted(dir) + " && python3 " +
               quoted(source / "tests/tools/check_scan_jsonl.py") + " " + quoted(tool) +
               " out.jsonl 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;

  // The text form: every report in the same order, then the summary.
  const ShellResult text = Run("scan coll -j 2");
  EXPECT_EQ(text.status, 3);
  size_t at = 0;
  for (const char* head : {"coll/a.img: raw image", "coll/b.imd: IMD image",
                           "coll/kf: KryoFlux image", "coll/sub/c.edsk: EDSK image",
                           "coll/sub/d.scp: SCP image", "coll/sub/e.mfi: MFI image"}) {
    const size_t p = text.out.find(head, at);
    EXPECT_NE(p, std::string::npos) << head << " after byte " << at << " of\n" << text.out;
    if (p != std::string::npos) at = p;
  }
  EXPECT_NE(text.out.find("summary: 6 files: 5 clean, 1 damaged, 0 unreadable\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("1 other file in the folders not scanned"), std::string::npos);
}

TEST_F(ScanCollection, ShardsCoverEveryInputExactlyOnce) {
  fs::create_directories(dir / "many" / "deeper");
  Make("create many/base.img --geometry 160K");
  for (int i = 0; i < 11; ++i)
    fs::copy_file(dir / "many" / "base.img",
                  dir / "many" / (i % 3 ? "" : "deeper/") / ("d" + std::to_string(i) + ".img"));
  const ShellResult all = Run("scan many --jsonl -j 2");
  ASSERT_EQ(all.status, 0) << "all clean";
  const std::vector<std::string> everything = FilesOf(all.out);
  ASSERT_EQ(everything.size(), 12u);
  for (int n : {1, 2, 3, 5, 12, 13}) {
    std::multiset<std::string> seen;
    for (int k = 1; k <= n; ++k) {
      const ShellResult part =
          Run("scan many --jsonl --shard " + std::to_string(k) + "/" + std::to_string(n));
      EXPECT_EQ(part.status, 0);
      for (const std::string& f : FilesOf(part.out)) seen.insert(f);
    }
    EXPECT_EQ(seen, std::multiset<std::string>(everything.begin(), everything.end()))
        << n << " shards";
  }
  for (const char* bad : {"0/3", "4/3", "1/0", "x/3", "1/3x", "1", "-1/3", "1/99999999999"})
    EXPECT_EQ(Run(std::string("scan many --shard ") + bad).status, 2) << bad;
  for (const char* bad : {"0", "x", "2x", "-3", "99999"})
    EXPECT_EQ(Run(std::string("scan many -j ") + bad).status, 2) << bad;
}

TEST_F(ScanCollection, ResumeAfterAKillNeitherRepeatsNorLosesAnInput) {
  fs::create_directories(dir / "box");
  Make("create box/base.img --geometry 160K");
  for (int i = 0; i < 24; ++i)
    fs::copy_file(dir / "box" / "base.img", dir / "box" / ("f" + std::to_string(100 + i) + ".img"));
  // The first run writes into a pipe read line by line and is killed after
  // the tenth line; what it had begun of the next one stays at the end of
  // the output, as a killed job leaves its file.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(tool.c_str(), "quorvik-image", "scan", "box", "--jsonl", "-j", "2", (char*)nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  int lines = 0;
  while (lines < 10) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && lines < 10; ++i) {
      got += buf[i];
      lines += buf[i] == '\n';
    }
  }
  const ssize_t more = ::read(p[0], buf, 100);  // a piece of the next line
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(p[0]);
  ASSERT_EQ(lines, 10) << "the first run ended before its tenth line";
  ASSERT_TRUE(WIFSIGNALED(st)) << "the first run finished before it was killed";
  if (more > 0) got.append(buf, size_t(more));
  {
    std::ofstream(dir / "out.jsonl", std::ios::binary) << got;
  }
  const ShellResult again = Run("scan box --jsonl -j 3 --resume out.jsonl >> out.jsonl");
  EXPECT_EQ(again.status, 0);
  const std::string out = ReadText(dir / "out.jsonl");
  std::vector<std::string> files = FilesOf(out);
  std::sort(files.begin(), files.end());
  std::vector<std::string> want = {"box/base.img"};
  for (int i = 0; i < 24; ++i) want.push_back("box/f" + std::to_string(100 + i) + ".img");
  EXPECT_EQ(files, want);
  // Every line whole: the piece cut off went before the run appended.
  const ShellResult check =
      runShell("cd " + quoted(dir) + " && python3 " +
               quoted(source / "tests/tools/check_scan_jsonl.py") + " " + quoted(tool) +
               " out.jsonl 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
  // Nothing left to do, and the summary still counts every input.
  const ShellResult last = Run("scan box --resume out.jsonl");
  EXPECT_EQ(last.status, 0);
  EXPECT_NE(last.out.find("summary: 25 files: 25 clean"), std::string::npos) << last.out;
  EXPECT_NE(last.out.find("25 of them from the earlier output"), std::string::npos) << last.out;
  // A file changed since is scanned again.
  fs::resize_file(dir / "box" / "f105.img", 0);
  const ShellResult changed = Run("scan box --jsonl --resume out.jsonl");
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(FilesOf(changed.out), std::vector<std::string>{"box/f105.img"});
}

// On a terminal, standard error shows the progress (files done, a second,
// time left) on one line that the end clears, then, with --jsonl, the
// summary; standard output gets the lines alone.
TEST_F(ScanCollection, ProgressAndSummaryOnATerminalOnly) {
  if (!quorvik::testsupport::haveCommand("python3")) GTEST_SKIP() << "python3 not installed";
  fs::create_directories(dir / "slow");
  Make("create slow/base.img --geometry 160K");
  Make("convert slow/base.img slow/base.scp");
  // Enough files for a run longer than the progress line's first 200 ms.
  for (int i = 0; i < 30; ++i)
    fs::create_hard_link(dir / "slow" / "base.scp", dir / "slow" / ("f" + std::to_string(i) + ".scp"));
  // Standard error on a pseudo-terminal, standard output to a file.
  const std::string script =
      "import os, pty, subprocess, sys\n"
      "m, s = pty.openpty()\n"
      "with open('out.jsonl', 'wb') as out:\n"
      "    p = subprocess.Popen([sys.argv[1], 'scan', 'slow', '--jsonl', '-j', '1'], stdout=out, "
      "stderr=s)\n"
      "os.close(s)\n"
      "got = b''\n"
      "while True:\n"
      "    try:\n"
      "        b = os.read(m, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not b:\n"
      "        break\n"
      "    got += b\n"
      "p.wait()\n"
      "sys.stdout.write(got.decode('utf-8', 'replace'))\n"
      "sys.exit(p.returncode)\n";
  std::ofstream(dir / "on_a_terminal.py") << script;  // not tty.py: pty imports tty
  const ShellResult r =
      runShell("cd " + quoted(dir) + " && timeout 60 python3 on_a_terminal.py " + quoted(tool));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("files, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" a second"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\x1b[K"), std::string::npos) << "the progress line cleared";
  EXPECT_NE(r.out.find("summary: 32 files: 32 clean, 0 damaged, 0 unreadable"), std::string::npos)
      << r.out;
  EXPECT_EQ(FilesOf(ReadText(dir / "out.jsonl")).size(), 32u);
}

TEST_F(ScanCollection, HostileInputsAreReportedAndSkipped) {
  const fs::path t = dir / "tree";
  fs::create_directories(t / "sub");
  Make("create tree/good.img --geometry 160K");
  ASSERT_EQ(::mkfifo((t / "pipe.img").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", t / "device.img");
  fs::copy_file(t / "good.img", t / "locked.img");
  fs::permissions(t / "locked.img", fs::perms::none);
  fs::create_symlink("loop.img", t / "loop.img");
  fs::create_symlink("..", t / "sub" / "up");
  // Run as an ordinary user (root reads any file), from a copy of the tool
  // that user may run; a hang ends at the time limit and fails.
  fs::copy_file(tool, dir / "quorvik-image");
  const std::string asUser =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const ShellResult r = runShell("cd " + quoted(dir) + " && timeout 20 " + asUser +
                                 "./quorvik-image scan tree --jsonl -j 4 2>err.txt");
  ASSERT_NE(r.status, 124) << "the scan hung";
  EXPECT_EQ(r.status, 1) << r.out;
  const std::map<std::string, std::string> want = {
      {"tree/device.img", "\"not a regular file (a character device)\""},
      {"tree/good.img", "null"},
      {"tree/locked.img", "\"cannot open: Permission denied\""},
      {"tree/loop.img", "\"a loop of symbolic links\""},
      {"tree/pipe.img", "\"not a regular file (a FIFO)\""},
      {"tree/sub/up", "\"a folder already scanned under another name (a link, maybe a loop)\""},
  };
  EXPECT_EQ(FilesOf(r.out).size(), want.size()) << r.out;
  for (const auto& [file, error] : want) EXPECT_EQ(ErrorOf(r.out, file), error) << file;
  const std::string err = ReadText(dir / "err.txt");
  for (const auto& [file, error] : want) {
    if (error != "null") {
      EXPECT_NE(err.find("quorvik-image: " + file + ": "), std::string::npos) << err;
    }
  }
}

}  // namespace
