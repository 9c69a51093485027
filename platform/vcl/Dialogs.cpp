#include "platform/vcl/Dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringList>

#include "platform/vcl/FileDialog.h"

namespace {
DialogScript* g_script = nullptr;
}

DialogScript::DialogScript() : previous_(g_script) { g_script = this; }
DialogScript::~DialogScript() { g_script = previous_; }
DialogScript* DialogScript::Current() { return g_script; }

namespace {

int ShowMessageBox(bool owned, const std::string& text, const std::string& caption,
                   unsigned flags) {
  if (auto* s = g_script) {
    s->messages.push_back({text, caption, flags, owned});
    int answer = IDOK;
    if (!s->messageAnswers.empty()) {
      answer = s->messageAnswers.front();
      s->messageAnswers.pop_front();
    }
    return answer;
  }
  QMessageBox box(owned ? QApplication::activeWindow() : nullptr);
  box.setWindowTitle(QString::fromStdString(caption));
  box.setText(QString::fromStdString(text));
  switch (flags & 0xF0) {
    case MB_ICONSTOP:
      box.setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case MB_ICONEXCLAMATION:
      box.setIcon(QMessageBox::Warning);
      break;
    case MB_ICONINFORMATION:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  switch (flags & 0x0F) {
    case MB_OKCANCEL:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case MB_YESNO:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
      break;
  }
  switch (box.exec()) {
    case QMessageBox::Ok:
      return IDOK;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    default:
      return IDCANCEL;
  }
}

}  // namespace

int MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  return ShowMessageBox(true, text, caption, flags);
}

int OwnerlessMessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  return ShowMessageBox(false, text, caption, flags);
}

namespace {
// "*.BIN|*.BIN" -> "*.BIN (*.BIN)"
QString qtFilter(const std::string& filter) {
  QStringList parts = QString::fromStdString(filter).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    out << QString("%1 (%2)").arg(parts[i], patterns);
  }
  return out.join(";;");
}
}  // namespace

bool TOpenDialog::Execute() {
  std::optional<std::string> answer;
  if (auto* s = g_script) {
    s->files.push_back({IsSave(), Filter, DefaultExt, FileName});
    if (!s->fileAnswers.empty()) {
      answer = s->fileAnswers.front();
      s->fileAnswers.pop_front();
    }
  } else {
    QString f = qtFilter(Filter);
    QString name =
        RunFileDialog(QApplication::activeWindow(), IsSave(), QString::fromStdString(Title),
                      QString::fromStdString(FileName), f);
    if (!name.isEmpty()) answer = name.toStdString();
  }
  if (!answer) return false;
  std::string n = *answer;
  // A default extension ("*.BIN" or "BIN") is added when the name has none.
  if (IsSave() && !DefaultExt.empty()) {
    std::string ext = DefaultExt;
    auto dot = ext.find_last_of('.');
    if (dot != std::string::npos) ext = ext.substr(dot + 1);
    auto slash = n.find_last_of('/');
    auto base = slash == std::string::npos ? n : n.substr(slash + 1);
    if (base.find('.') == std::string::npos && !ext.empty() && ext != "*") n += "." + ext;
  }
  FileName = n;
  return true;
}
