#include "platform/vcl/TClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {
QClipboard* system() { return QGuiApplication::clipboard(); }
}  // namespace

std::string TClipboard::AsText() const {
  auto* c = system();
  return c ? c->text().toStdString() : std::string();
}

void TClipboard::SetAsText(const std::string& text) {
  if (auto* c = system()) c->setText(QString::fromStdString(text));
}

bool TClipboard::HasFormat(unsigned format) const {
  auto* c = system();
  if (!c || format != CF_TEXT) return false;
  const QMimeData* d = c->mimeData();
  return d && d->hasText();
}

void TClipboard::Clear() {
  if (auto* c = system()) c->clear();
}

TClipboard* Clipboard() {
  static TClipboard clipboard;
  return &clipboard;
}
