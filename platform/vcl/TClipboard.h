// The system clipboard as the component library offers it: the text format
// only, which is all the program's edit fields exchange.
#pragma once

#include <string>

#include "platform/vcl/Controls.h"

// Clipboard format numbers of the original platform.
inline constexpr unsigned CF_TEXT = 1;

class TClipboard : public TObject {
 public:
  // The clipboard's text; empty when it holds none.
  std::string AsText() const;
  void SetAsText(const std::string& text);
  // True when the clipboard holds data of the format (only CF_TEXT is known).
  bool HasFormat(unsigned format) const;
  void Clear();
};

// The application's clipboard object.
TClipboard* Clipboard();
