/*
 * Builds one list of layout definitions from several texts and looks them up by name. addFile
 * reads a file and hands it to addText, which parses and merges it; loadLayoutCatalogue calls them
 * in the order that lets a later source override an earlier one. find returns pointers into the
 * list, so adding more text can invalidate those obtained before. findLayoutDefinition keeps its
 * catalogue for the life of the process, so its pointers stay good.
 */
#include "media/layouts/LayoutCatalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace quorvik::media {

namespace {

std::string lower(std::string_view s) {
  std::string o;
  for (char ch : s) o += char(std::tolower(static_cast<unsigned char>(ch)));
  return o;
}

// Definition files are small; anything past a megabyte is not one.
constexpr std::uintmax_t kMaxDefinitionFile = 1 << 20;

// Also serves the parser as its reader for imports, so the size limit holds for imported files
// too. Failure is an empty optional, which leaves each caller to raise its own error.
std::optional<std::string> readText(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxDefinitionFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A 1.44M image of 1,474,560 bytes divided by 1024 gives ibm.1440. The 1.72M size is named
// outright, not by division.
std::string definitionNameOf(const StandardLayout& l) {
  if (l.name == "1.72M") return "ibm.1720";
  return "ibm." + std::to_string(l.imageBytes / 1024);
}

LayoutCatalogue::LayoutCatalogue() : LayoutCatalogue(true) {}

LayoutCatalogue::LayoutCatalogue(bool installed) {
  if (installed) addText(installedLayoutText(), "layouts.cfg (installed)");
}

LayoutCatalogue LayoutCatalogue::empty() { return LayoutCatalogue(false); }

void LayoutCatalogue::addText(std::string_view text, const std::string& file) {
  // Parsing finishes before the list is touched, so a text that throws leaves the catalogue as it
  // was.
  std::vector<LayoutDefinition> added = parseLayoutDefinitions(text, file, &readText);
  for (LayoutDefinition& d : added) {
    auto same = std::find_if(defs_.begin(), defs_.end(),
                             [&](const LayoutDefinition& e) { return e.name == d.name; });
    // An override takes the old entry's place, which keeps names unique and the order of the list
    // stable.
    if (same != defs_.end())
      *same = std::move(d);
    else
      defs_.push_back(std::move(d));
  }
  files_.push_back(file);
}

void LayoutCatalogue::addFile(const std::filesystem::path& file) {
  std::error_code ec;
  // readText refuses large files as well; testing here gives that case its own message.
  if (std::filesystem::is_regular_file(file, ec) &&
      std::filesystem::file_size(file, ec) > kMaxDefinitionFile)
    throw LayoutError(file.string(), 0, "too large for a definition file");
  const std::optional<std::string> text = readText(file.string());
  if (!text) throw LayoutError(file.string(), 0, "cannot be read");
  addText(*text, file.string());
}

const LayoutDefinition* LayoutCatalogue::find(std::string_view name) const {
  const std::string n = lower(name);
  for (const auto& d : defs_)
    if (d.name == n) return &d;
  // A standard name is translated and then sought in the list, so "1.44M" finds a user's
  // redefinition of ibm.1440.
  if (const StandardLayout* s = findLayoutByName(name)) {
    const std::string other = definitionNameOf(*s);
    for (const auto& d : defs_)
      if (d.name == other) return &d;
  }
  return nullptr;
}

std::vector<std::filesystem::path> userLayoutFiles() {
  std::filesystem::path dir;
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried instead.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    dir = std::filesystem::path(x) / "quorvik";
  else if (const char* home = std::getenv("HOME"); home && *home)
    dir = std::filesystem::path(home) / ".config" / "quorvik";
  else
    return {};
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir / "layouts.cfg", ec)) out.push_back(dir / "layouts.cfg");
  std::vector<std::filesystem::path> more;
  for (std::filesystem::directory_iterator it(dir / "layouts", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".cfg" && it->is_regular_file(ec)) more.push_back(it->path());
  // Directory iteration has no specified order; sorting fixes which file overrides which.
  std::sort(more.begin(), more.end());
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

LayoutCatalogue loadLayoutCatalogue(const std::vector<std::filesystem::path>& extra,
                                    std::vector<std::string>* userFaults) {
  LayoutCatalogue c;
  for (const auto& f : userLayoutFiles()) {
    try {
      c.addFile(f);
    } catch (const LayoutError& e) {
      if (!userFaults) throw;
      userFaults->push_back(e.what());
    }
  }
  // Files asked for explicitly always throw on a fault, even when userFaults is given.
  for (const auto& f : extra) c.addFile(f);
  return c;
}

const LayoutDefinition& layoutDefinitionNamed(const LayoutCatalogue& catalogue,
                                              std::string_view name) {
  const LayoutDefinition* d = catalogue.find(name);
  if (!d)
    throw std::invalid_argument("no layout is named " + std::string(name) +
                                " ('quorvik-image formats' lists them)");
  if (!d->refused.empty()) throw std::invalid_argument(d->name + " cannot be used: " + d->refused);
  return *d;
}

const LayoutDefinition* findLayoutDefinition(std::string_view name) {
  // Loaded once per process: the files do not change under a running command.
  static const std::unique_ptr<LayoutCatalogue> catalogue = [] {
    // Collecting the faults makes the loader skip a bad user file; the messages themselves are
    // dropped.
    std::vector<std::string> faults;
    return std::make_unique<LayoutCatalogue>(loadLayoutCatalogue({}, &faults));
  }();
  const LayoutDefinition* d = catalogue->find(name);
  if (d && !d->refused.empty())
    throw std::invalid_argument(d->name + " cannot be used: " + d->refused);
  return d;
}

}  // namespace quorvik::media
