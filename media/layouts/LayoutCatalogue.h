// The layout definitions a command knows by name: those installed with the
// program, then the user's own (layouts.cfg and layouts/*.cfg in the
// configuration folder, ~/.config/quorvik or $XDG_CONFIG_HOME/quorvik), then
// files named on the command line. A later definition of a name replaces an
// earlier one. The ten standard PC sizes are also found by the names the
// rest of Quorvik gives them ("1.44M", "720K").
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/layouts/LayoutDefinition.h"
#include "media/layouts/StandardLayout.h"

namespace quorvik::media {

// The text of the installed definition file (compiled in).
std::string_view installedLayoutText();

class LayoutCatalogue {
 public:
  // The installed definitions only.
  LayoutCatalogue();
  // None at all: for reading other definition files alone.
  static LayoutCatalogue empty();

  // Adds a definition file's definitions; throws LayoutError for a file
  // with a fault (naming it and the line) or one that cannot be read.
  void addFile(const std::filesystem::path& file);
  void addText(std::string_view text, const std::string& file);

  // By name, case not minding; standard sizes by their other names too.
  // Null when unknown. A refused definition is found too: its `refused`
  // says why it cannot be used.
  const LayoutDefinition* find(std::string_view name) const;
  std::span<const LayoutDefinition> all() const { return defs_; }
  // Where each file that was read came from, in order.
  const std::vector<std::string>& files() const { return files_; }

 private:
  explicit LayoutCatalogue(bool installed);
  std::vector<LayoutDefinition> defs_;
  std::vector<std::string> files_;
};

// The user's definition files that exist, in the order they are read.
std::vector<std::filesystem::path> userLayoutFiles();

// Installed, then the user's, then `extra`. Throws LayoutError; with
// `userFaults`, a user's file with a fault is left out instead and its
// fault (naming file and line) added there.
LayoutCatalogue loadLayoutCatalogue(const std::vector<std::filesystem::path>& extra = {},
                                    std::vector<std::string>* userFaults = nullptr);

// The definition of that name among the installed and the user's (a
// user's file with a fault left out), or null; throws std::invalid_argument
// when the definition is refused (the reason naming file and line). For
// commands that take --format NAME.
const LayoutDefinition* findLayoutDefinition(std::string_view name);
// The same in a catalogue already loaded.
const LayoutDefinition& layoutDefinitionNamed(const LayoutCatalogue& catalogue,
                                              std::string_view name);

// The definition a standard layout corresponds to ("1.44M" -> "ibm.1440").
std::string definitionNameOf(const StandardLayout& layout);

}  // namespace quorvik::media
