// quorvik-image-map: the pictures of `quorvik-image map`, which runs it.
//   quorvik-image-map IMAGE OUT.png [--size WxH] [--flux] [--track C.H] [--quality]
// The diskette map window's own widgets paint the picture (panel/MapPicture),
// on Qt's offscreen platform, so it needs no display and gives the pixels the
// window gives. It lives apart from quorvik-image so that the image tool
// itself needs no Qt. Exit status: 0 done, 1 failed, 2 wrong usage.
#include <sys/stat.h>

#include <QApplication>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "media/ImageFile.h"
#include "panel/FluxPane.h"
#include "panel/MapPicture.h"
#include "tools/CommandLine.h"

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;
constexpr int kMinSide = 64, kMaxSide = 8192;

const char* kHelp =
    "usage: quorvik-image map IMAGE OUT.png [--size WxH] [--flux] [--track C.H] [--quality]\n"
    "Draws the diskette map of IMAGE, as the map window shows it, to the PNG file\n"
    "OUT.png (replaced when it exists; never IMAGE itself). Needs no display.\n"
    "  --size WxH   the whole picture, in pixels (64 to 8192 each way); by default\n"
    "               the window's usual size\n"
    "  --flux       the flux pane of one track under the map: its revolutions with\n"
    "               the irregular flux and the sectors, and its interval histogram\n"
    "               with the decoder's windows\n"
    "  --track C.H  the track in the pane (by default the one with the lowest flux\n"
    "               quality)\n"
    "  --quality    every track coloured by the quality of its flux\n";

// A name or message made safe for a terminal: control characters as \xNN.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02X", c);
      out += e;
    } else {
      out += char(c);
    }
  }
  return out;
}

int usage(const std::string& message) {
  std::cerr << "quorvik-image: " << printable(message) << "\n" << kHelp;
  return kUsage;
}

// A whole decimal number and nothing else.
bool number(std::string_view s, int& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool pair(std::string_view s, char between, int& a, int& b) {
  const size_t at = s.find(between);
  return at != std::string_view::npos && number(s.substr(0, at), a) &&
         number(s.substr(at + 1), b);
}

bool endsWithPng(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".png";
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> files;
  quorvik::panel::MapPictureOptions o;
  bool sized = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == quorvik::tools::kEndOfOptions) {
      files.insert(files.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a == "--help" || a == "-h") return std::cout << kHelp, kOk;
    if (a == "--flux") {
      o.flux = true;
    } else if (a == "--quality") {
      o.quality = true;
    } else if (a == "--size" || a == "--track") {
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      const std::string& v = args[++i];
      int x = 0, y = 0;
      if (a == "--size") {
        if (!pair(v, 'x', x, y) || x < kMinSide || y < kMinSide || x > kMaxSide || y > kMaxSide)
          return usage("--size takes WIDTHxHEIGHT, each 64 to 8192 pixels, as 1200x800, not " + v);
        o.width = x, o.height = y;
        sized = true;
      } else {
        if (!pair(v, '.', x, y) || x < 0 || y < 0)
          return usage("--track takes CYLINDER.HEAD, as 5.1, not " + v);
        o.track = std::pair{x, y};
      }
    } else if (quorvik::tools::looksLikeOption(a)) {
      return usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return usage("map takes IMAGE and OUT.png");
  const std::string& image = files[0];
  const std::string& out = files[1];
  if (!endsWithPng(out)) return usage(out + ": the picture's name must end in .png");
  if (sized && o.flux && o.height < quorvik::panel::FluxPane::kHeight + kMinSide)
    return usage("--size: with --flux the picture needs a height of at least " +
                 std::to_string(quorvik::panel::FluxPane::kHeight + kMinSide));
  if (sameFile(image, out)) {
    std::cerr << "quorvik-image: " << printable(out) << ": not written: it is the image itself\n";
    return kFailed;
  }

  // Always the offscreen platform, and none of Qt's own options from the
  // command line: the picture must not depend on a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  char name[] = "quorvik-image-map";
  char* qtArgv[] = {name, nullptr};
  // Qt's own notes (no runtime directory, and the like) are not the tool's.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg) std::cerr << "quorvik-image: " << printable(text.toStdString()) << "\n";
  });
  QApplication app(qtArgc, qtArgv);
  try {
    const quorvik::media::LoadedImage img = quorvik::media::openImage(image);
    const quorvik::media::Diskette& d = img.diskette;
    if (o.track && !d.has(o.track->first, o.track->second)) {
      std::cerr << "quorvik-image: " << printable(image) << ": no track " << o.track->first << "."
                << o.track->second << " (the image has " << d.cylinders() << " cylinders, "
                << d.heads() << (d.heads() == 1 ? " head)\n" : " heads)\n");
      return kFailed;
    }
    const QImage picture =
        quorvik::panel::renderMapPicture(img.diskette, std::string(img.format->name()), o);
    quorvik::panel::writePng(picture, out);
  } catch (const std::exception& e) {
    std::cerr << "quorvik-image: " << printable(e.what()) << "\n";
    return kFailed;
  }
  return kOk;
}
