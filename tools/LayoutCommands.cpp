/*
 * Turns a layout definition named on the command line into something the image commands can act
 * on, and runs the commands that list definitions and create blank images from them. The options
 * are first taken out of the arguments, then the catalogue is loaded, then a definition is picked
 * from it. That definition decides how a raw sector file is cut into tracks on opening, or how a
 * new image is filled and laid out on creation. Usage faults come back as a message or exit
 * status, while loading and opening faults pass to the caller as exceptions.
 */
#include "tools/LayoutCommands.h"

#include <cstdio>
#include <iostream>

#include "media/filesystems/DosFileSystem.h"
#include "media/ImageFormat.h"
#include "media/formats/RawImage.h"
#include "tools/CommandLine.h"

using namespace quorvik::media;

namespace quorvik::tools {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const is otherwise local to its source file.
const char* const kLayoutOptionsHelp =
    "--format NAME names a layout definition ('quorvik-image formats' lists them);\n"
    "--layouts FILE reads more definitions from FILE (the Greaseweazle syntax,\n"
    "docs/layouts.md), after the installed ones and the user's own.\n";

namespace {
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// Goes by the extension alone, not the contents; an extension with no known format counts as not
// raw.
bool isRaw(const std::filesystem::path& p) {
  const ImageFormat* f = findFormatByExtension(p);
  return f && f->name() == RawImage().name();
}
}  // namespace

// The last --format wins, while each --layouts adds a file. The word after either option is taken
// as its value even if it starts with a dash. On an error args is left as it was, but out may
// already hold earlier options.
std::optional<std::string> takeLayoutOptions(std::vector<std::string>& args, LayoutOptions& out) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The marker itself is kept too, so that the command can still tell operands from options.
    if (a == kEndOfOptions) {
      // What follows is the command's operands, whatever they look like.
      rest.insert(rest.end(), args.begin() + long(i), args.end());
      break;
    }
    if (a == "--format" || a == "--layouts") {
      if (i + 1 >= args.size()) return a + " needs a value";
      if (a == "--format")
        out.format = args[++i];
      else
        out.files.emplace_back(args[++i]);
    } else {
      rest.push_back(a);
    }
  }
  args = std::move(rest);
  return std::nullopt;
}

namespace {
// A message from a definition file for the terminal: control characters as
// \xNN, so that a file's line cannot move the cursor or retitle the window.
std::string plain(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and pass the test for
    // below 0x20; as unsigned it goes through unchanged. ESC becomes the four characters \x1B.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02X", c);
      out += e;
    } else {
      out += ch;
    }
  }
  return out;
}
}  // namespace

LayoutCatalogue layoutCatalogue(const LayoutOptions& o) {
  // A fault in one of the user's own files leaves that file out, said once,
  // so that a scan or a listing still runs; a file named with --layouts is
  // what the command was asked to read, and its fault stops it.
  std::vector<std::string> faults;
  LayoutCatalogue c = loadLayoutCatalogue(o.files, &faults);
  for (const std::string& f : faults)
    std::cerr << "quorvik-image: warning: " << plain(f)
              << " (the definitions of that file are not used)\n";
  return c;
}

// The result points at the definition rather than a copy, so keep the catalogue for as long as it
// is used.
const LayoutDefinition* chosenLayout(const LayoutCatalogue& c, const LayoutOptions& o) {
  if (o.format.empty()) return nullptr;
  return &layoutDefinitionNamed(c, o.format);
}

LoadedImage openImageIn(const std::filesystem::path& path, const LayoutDefinition* layout) {
  // Other formats hold their own tracks, so a layout given for them is ignored here.
  if (!layout || !isRaw(path)) return openImage(path);
  const std::optional<std::vector<uint8_t>> bytes = readImageBytes(path);
  if (!bytes) return openImage(path);  // says why it cannot be read
  // The size must match exactly before the bytes are spread over the layout's tracks.
  if (bytes->size() != layout->imageBytes())
    throw ImageError(path, "raw",
                     "its size of " + std::to_string(bytes->size()) + " bytes is not the " +
                         std::to_string(layout->imageBytes()) + " of a " + layout->name +
                         " diskette");
  LoadedImage img;
  img.diskette = layout->buildDiskette(*bytes);
  img.format = findFormatByName("raw");
  return img;
}

int formatsCommand(std::vector<std::string> args, Escape escape) {
  static const std::string help =
      std::string(
          "usage: quorvik-image formats [--layouts FILE] [-v]\n"
          "Lists the layout definitions that --format takes: name, geometry, sectors,\n"
          "modulation, data rate and speed, file system. -v adds where each is defined.\n") +
      kLayoutOptionsHelp;
  LayoutOptions o;
  if (auto e = takeLayoutOptions(args, o))
    return std::cerr << "quorvik-image: " << escape(*e) << "\n" << help, kUsage;
  bool verbose = false;
  bool operands = false;  // after "--"
  for (const std::string& a : args) {
    // Only the first marker is skipped; a second one is an operand, which this command refuses.
    if (a == kEndOfOptions && !operands) {
      operands = true;
      continue;
    }
    if (!operands && (a == "--help" || a == "-h")) return std::cout << help, kOk;
    if (!operands && (a == "-v" || a == "--verbose"))
      verbose = true;
    else
      return std::cerr << "quorvik-image: formats takes no " << escape(a) << "\n" << help, kUsage;
  }
  if (!o.format.empty())
    return std::cerr << "quorvik-image: formats takes no --format\n" << help, kUsage;
  const LayoutCatalogue c = layoutCatalogue(o);
  // At least as wide as the longest name, so the padding subtraction below cannot wrap. With a
  // longest name of 8, a name of 7 gets 3 spaces.
  size_t width = 4;
  for (const LayoutDefinition& d : c.all()) width = std::max(width, d.name.size());
  for (const LayoutDefinition& d : c.all()) {
    std::string line = d.name + std::string(width + 2 - d.name.size(), ' ');
    if (!d.refused.empty()) {
      line += "refused: " + d.refused;
    } else {
      line += d.summary();
      if (d.fileSystem == FileSystemKind::Fat) line += ", FAT";
      if (d.fileSystem == FileSystemKind::Cpm) line += ", CP/M";
    }
    if (verbose) line += "  (" + d.file + ", line " + std::to_string(d.line) + ")";
    // Names, refusals and paths can come from definition files, so the whole line is escaped.
    std::cout << escape(line) << "\n";
  }
  return kOk;
}

int createInLayout(const std::string& file, const LayoutDefinition& layout, bool dos,
                   const std::string& label, Escape escape) {
  const ImageFormat* format = findFormatByExtension(file);
  if (!format || !format->canSave()) {
    std::cerr << "quorvik-image: " << escape(file)
              << ": the extension names no format this tool writes (.img, .mfi, ...)\n";
    return kUsage;
  }
  // Without --dos the new diskette is just the layout's filler byte in every sector.
  std::vector<uint8_t> image(size_t(layout.imageBytes()), layout.filler);
  if (dos) {
    const StandardLayout* standard = nullptr;
    for (const auto& l : standardLayouts())
      if (definitionNameOf(l) == layout.name) standard = &l;
    if (!standard) {
      std::cerr << "quorvik-image: --dos lays down the file system of a standard PC size ("
                << "ibm.160 to ibm.2880), not of " << escape(layout.name) << "\n";
      return kUsage;
    }
    // Only an invalid argument becomes a usage error; other exceptions go on to the caller.
    // Nothing has been written yet.
    try {
      image = dosFileSystem(*standard, label);
    } catch (const std::invalid_argument& e) {
      std::cerr << "quorvik-image: " << escape(e.what()) << "\n";
      return kUsage;
    }
  }
  // A raw file is the sectors in the layout's order; other formats hold the
  // tracks themselves.
  const std::vector<uint8_t> bytes =
      format->name() == RawImage().name() ? image : format->save(layout.buildDiskette(image), {});
  createFileAtomically(file, bytes, std::string(format->name()));
  return kOk;
}

std::string addJsonFields(std::string json,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  // The values must already be JSON text, and the object needs a member before them because each
  // field starts with a comma. For an object ending in "1", a line break and the brace, end backs
  // up to just after the 1, so the comma lands there and the brace keeps its own line.
  const size_t close = json.rfind('}');
  if (close == std::string::npos) return json;
  size_t end = close;
  while (end > 0 && (json[end - 1] == '\n' || json[end - 1] == ' ')) --end;
  std::string add;
  for (const auto& [k, v] : fields) add += ",\n  \"" + k + "\": " + v;
  json.insert(end, add);
  return json;
}

}  // namespace quorvik::tools
