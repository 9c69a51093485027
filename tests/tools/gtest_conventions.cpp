// The conventions every command-line tool and each of its sub-commands keeps:
// "--" ends the options (a file named -a.img is then a file), a lone "-" is
// standard output for a report and standard input for a stream, and --help
// and --version are options wherever they stand before "--".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/ScratchDir.h"
#include "common/Shell.h"

namespace fs = std::filesystem;
using quorvik::testsupport::quoted;
using quorvik::testsupport::runShell;

namespace {

fs::path built(const std::string& relative) {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  return fs::absolute(fs::path(bin ? bin : ".") / relative);
}

struct Case {
  const char* tool;  // in the build tree
  const char* args;  // as a shell reads them, in the folder with the files below
  int status;
  const char* says;  // in standard output and error together
};

const std::string kVersion = " " QUORVIK_VERSION "\n";

}  // namespace

TEST(Conventions, DashDashDashAndOptionsAfterASubCommand) {
  const fs::path image = built("tools/quorvik-image");
  if (!fs::exists(image)) GTEST_SKIP() << "quorvik-image not built";
  quorvik::testsupport::ScratchDir dir("quorvik-conventions");
  // A diskette and a port script whose names start with '-'.
  const std::string in = "cd " + quoted(dir.path()) + " && ";
  ASSERT_EQ(runShell(in + quoted(image) + " create --geometry 1.44M --dos CONV -- -a.img").status, 0);
  ASSERT_TRUE(fs::exists(dir / "-a.img"));
  quorvik::testsupport::writeFile(dir / "-s.txt", {'i', 'n', ' ', '0', 'x', '3', 'F', '4', '\n'});
  const bool mtools = quorvik::testsupport::haveCommand("mcopy");
  if (mtools) {
    quorvik::testsupport::writeFile(dir / "hello.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    ASSERT_EQ(runShell(in + "MTOOLS_NO_VFAT=1 mcopy -i ./-a.img hello.txt ::HELLO.TXT").status, 0);
  }

  const Case cases[] = {
      // "--" ends the options, in every sub-command.
      {"tools/quorvik-image", "info -- -a.img", 0, "-a.img: raw image, 1.44M"},
      {"tools/quorvik-image", "info -a.img", 2, "unknown option -a.img"},
      {"tools/quorvik-image", "info -- --version", 1, "--version"},
      {"tools/quorvik-image", "scan -- -a.img", 0, "all 1.44M"},
      {"tools/quorvik-image", "scan --jsonl -- -a.img ./-a.img", 0, "\"file\""},
      {"tools/quorvik-image", "files -- -a.img", 0, "label CONV"},
      {"tools/quorvik-image", "create --geometry 720K -- -c.img", 0, ""},
      {"tools/quorvik-image", "info -- -c.img", 0, "720K"},
      {"tools/quorvik-image", "create -- -d.img --geometry 720K", 2, "create takes one FILE"},
      {"tools/quorvik-image", "convert -- -a.img -b.imd", 0, ""},
      {"tools/quorvik-image", "info -- -b.imd", 0, "-b.imd: IMD image"},
      {"tools/quorvik-image", "formats -- -v", 2, "formats takes no -v"},
      {"tools/quorvik-image", "map -- -a.img -m.png", 0, ""},
      // A lone "-": the report on standard output.
      {"tools/quorvik-image", "scan --json - -- -a.img", 0, "\"scan_version\""},
      {"tools/quorvik-image", "scan ./-a.img --json -", 0, "\"scan_version\""},
      // Options after a sub-command are options.
      {"tools/quorvik-image", "info --version", 0, kVersion.c_str()},
      {"tools/quorvik-image", "info --help", 0, "usage: quorvik-image info FILE"},
      {"tools/quorvik-image", "info ./-a.img --help", 0, "usage: quorvik-image info FILE"},
      {"tools/quorvik-image", "scan --json --version", 0, kVersion.c_str()},
      {"tools/quorvik-image", "get ./-a.img X --help", 0, "usage: quorvik-image get"},
      {"tools/quorvik-image", "seek --drive 0 --version", 0, kVersion.c_str()},
      {"tools/quorvik-image", "rpm --drive 0 --help", 0, "usage: quorvik-image rpm"},
      {"tools/quorvik-image", "map ./-a.img x.png --help", 0, "usage: quorvik-image map"},
      {"tools/quorvik-image", "formats -v --version", 0, kVersion.c_str()},
      // The port console's script: "-" or a file after "--".
      {"tools/quorvik-ports", "- < ./-s.txt", 0, "80\n"},
      {"tools/quorvik-ports", "--memory 4 -- -s.txt", 0, "80\n"},
      {"tools/quorvik-ports", "-- -s.txt ./-s.txt", 2, "one SCRIPT only"},
      {"tools/quorvik-ports", "-- -missing.txt", 1, "cannot read the script"},
      {"tools/quorvik-ports", "--memory 4 --version", 0, kVersion.c_str()},
      // The simulator's IMAGE after "--"; options before it still count.
      {"tools/quorvik-gwsim", "--blank 1.44M -- -a.img", 2, "give an IMAGE or --blank"},
      {"tools/quorvik-gwsim", "-- -a.img ./-a.img", 2, "one IMAGE only"},
      {"tools/quorvik-gwsim", "--rpm 300 --version", 0, kVersion.c_str()},
      // The helper takes no operands; its --help and --version go anywhere.
      {"tools/quorvik-hostfdc", "--unit 1 --version", 0, kVersion.c_str()},
      {"tools/quorvik-hostfdc", "--unit 0 --help", 0, "Usage: quorvik-hostfdc"},
      {"tools/quorvik-hostfdc", "-- -a.img", 2, "takes no operands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    const fs::path exe = built(c.tool);
    if (!fs::exists(exe)) continue;
    const auto r = runShell(in + "QT_QPA_PLATFORM=offscreen timeout 60 " + quoted(exe) + " " +
                            c.args + " 2>&1");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // What the commands above wrote, under the names they were given.
  for (const char* made : {"-c.img", "-b.imd", "-m.png"}) EXPECT_TRUE(fs::exists(dir / made)) << made;
  EXPECT_FALSE(fs::exists(dir / "-d.img"));

  // get: the file to standard output with "-", and a PATH after "--".
  if (!mtools) GTEST_SKIP() << "mtools is not installed (the file on the diskette)";
  const auto got = runShell(in + quoted(image) + " get -- -a.img HELLO.TXT -");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "hello\n");
  const auto dashPath = runShell(in + quoted(image) + " get ./-a.img -- -x.txt 2>&1");
  EXPECT_EQ(dashPath.status, 1) << dashPath.out;
  EXPECT_NE(dashPath.out.find("no file -x.txt"), std::string::npos) << dashPath.out;
}
