// quorvik-image's commands and options about layout definitions: `formats`,
// and the --format NAME / --layouts FILE options that create, convert,
// scan, files and get take.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/ImageFile.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/layouts/LayoutMatch.h"

namespace quorvik::tools {

// How the tool shows a name from outside (escaped for a terminal).
using Escape = std::string (*)(const std::string&);

struct LayoutOptions {
  std::string format;                        // --format NAME
  std::vector<std::filesystem::path> files;  // --layouts FILE, each
};

// Takes --format NAME and --layouts FILE (each may come anywhere) out of
// `args`; a usage message when one lacks its value.
std::optional<std::string> takeLayoutOptions(std::vector<std::string>& args, LayoutOptions& out);

// The catalogue the options ask for (installed, the user's, --layouts), and
// the definition --format names (null without --format). Throw
// media::LayoutError / std::invalid_argument with a message for the user.
media::LayoutCatalogue layoutCatalogue(const LayoutOptions& o);
const media::LayoutDefinition* chosenLayout(const media::LayoutCatalogue& c,
                                            const LayoutOptions& o);

// An image opened as its format reads it; a raw sector file (by its
// extension) in `layout` when one is given.
media::LoadedImage openImageIn(const std::filesystem::path& path,
                               const media::LayoutDefinition* layout);

// quorvik-image formats [--layouts FILE] [-v]
int formatsCommand(std::vector<std::string> args, Escape escape);

// create FILE --format NAME [--dos LABEL]: the rest of `create` once its
// options are read.
int createInLayout(const std::string& file, const media::LayoutDefinition& layout, bool dos,
                   const std::string& label, Escape escape);

// Adds fields to the scan's JSON object (before its closing brace).
std::string addJsonFields(std::string json,
                          const std::vector<std::pair<std::string, std::string>>& fields);

extern const char* const kLayoutOptionsHelp;

}  // namespace quorvik::tools
