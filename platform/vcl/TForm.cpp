#include "platform/vcl/TForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"

class TFormWidget : public QDialog {
 public:
  explicit TFormWidget(TForm* f, QWidget* owner) : QDialog(owner), f_(f) {}
  TForm* f_;
  bool closingByForm = false;

 protected:
  void showEvent(QShowEvent* e) override {
    QDialog::showEvent(e);
    if (!f_->restyling_) {
      f_->activatedThisShowing_ = false;
      if (f_->OnShow) SafeInvoke([&] { f_->OnShow(f_); });
      // Activation is always delivered from the event loop, never from inside
      // show(), so a handler may close the window at once.
      QPointer<TFormWidget> self(this);
      QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible()) self->f_->activated();
      });
    }
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::WindowActivate && !f_->activatedThisShowing_ && !f_->restyling_) {
      QPointer<TFormWidget> self(this);
      QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible()) self->f_->activated();
      });
    }
    if (e->type() == QEvent::WindowStateChange) {
      // Some window managers (openbox among them) offer minimise and maximise
      // buttons whatever the window asks for; a form without those boxes
      // comes straight back, so a modal window can never vanish and leave
      // its owner disabled.
      const Qt::WindowStates st = windowState();
      const bool mayMinimize = f_->sysMenu_ && f_->minBox_;
      const bool mayMaximize = f_->sysMenu_ && f_->maxBox_;
      if ((st & Qt::WindowMinimized && !mayMinimize) ||
          (st & Qt::WindowMaximized && !mayMaximize)) {
        QPointer<TFormWidget> self(this);
        QTimer::singleShot(0, this, [self] {
          if (self) self->bringBack();
        });
      } else if (st & Qt::WindowMaximized) {
        TMinMaxInfo info{};
        f_->GetMinMaxInfo(info);
        QTimer::singleShot(0, this,
                           [this, info] { move(info.ptMaxPosition.x, info.ptMaxPosition.y); });
      }
    }
    // A window blocked by a modal one that the user minimised (where it may
    // be) brings that one back when it is clicked or activated.
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowBlocked ||
        e->type() == QEvent::MouseButtonPress ||
        e->type() == QEvent::NonClientAreaMouseButtonPress) {
      if (auto* modal = dynamic_cast<TFormWidget*>(QApplication::activeModalWidget()))
        if (modal != this && modal->isMinimized() && ownsWindow(modal)) {
          QPointer<TFormWidget> m(modal);
          QTimer::singleShot(0, modal, [m] {
            if (m) m->bringBack();
          });
        }
    }
    return QDialog::event(e);
  }
  // The title bar's close box (or the window system) asks to close: only
  // windows that have one close that way.
  void closeEvent(QCloseEvent* e) override {
    if (!closingByForm && (f_->restyling_ || !f_->sysMenu_)) {
      e->ignore();
      return;
    }
    f_->closing();
    inCloseEvent_ = true;
    QDialog::closeEvent(e);  // calls reject()
    inCloseEvent_ = false;
  }
  // Escape does not close a form: the component windows close only through
  // their own buttons, menus or close box.
  // Escape clicks the form's cancel button when it has one.
  void reject() override {
    if (closingByForm || inCloseEvent_) {
      QDialog::reject();
      return;
    }
    TButton* cancel = f_->cancel_;
    if (cancel && cancel->Widget() && cancel->Widget()->isVisible() &&
        cancel->Widget()->isEnabled())
      cancel->Click();
  }
  bool inCloseEvent_ = false;

 public:
  void done(int r) override { QDialog::done(r); }
  // Whether `w` belongs to this window (it or one of its owners is this one):
  // a window modal form blocks just these.
  bool ownsWindow(const QWidget* w) const {
    for (const QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
      if (p == this) return true;
    return false;
  }
  // Normal size and place again, on top and active.
  void bringBack() {
    if (!isVisible()) return;
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    showNormal();
    raise();
    activateWindow();
  }
};

namespace {
QWidget* ownerWidget() {
  return Application && Application->MainForm() ? Application->MainForm()->Widget() : nullptr;
}
}  // namespace

static TFormWidget* makeFormWidget(TForm* f, QWidget* owner) {
  return new TFormWidget(f, owner ? owner->window() : ownerWidget());
}

TForm::TForm() : TForm(nullptr) {}

TForm::TForm(QWidget* owner)
    : TControl(makeFormWidget(this, owner)), w_(static_cast<TFormWidget*>(Widget())) {
  w_->setWindowModality(Qt::WindowModal);
  TFont font;
  SetFont(font);
}

void TForm::SetModeless(bool modeless) {
  w_->setWindowModality(modeless ? Qt::NonModal : Qt::WindowModal);
}

TForm::~TForm() {
  DetachWidget();
  delete w_;
}

QWidget* TForm::Client() const { return w_; }
QDialog* TForm::Dialog() const { return w_; }

int TForm::ShowModal() {
  modalResult_ = mrNone;
  if (auto* script = DialogScript::Current(); script && !script->formAnswers.empty()) {
    auto answer = std::move(script->formAnswers.front());
    script->formAnswers.pop_front();
    modalResult_ = answer(*this);
    return modalResult_;
  }
  applyLimits();
  if (position_ == poScreenCenter) {
    if (auto* s = QApplication::primaryScreen()) {
      auto g = s->availableGeometry();
      w_->move(g.x() + (g.width() - w_->width()) / 2, g.y() + (g.height() - w_->height()) / 2);
    }
  }
  int r = w_->exec();
  if (modalResult_ == mrNone) modalResult_ = r == QDialog::Accepted ? mrOk : mrCancel;
  return modalResult_;
}

void TForm::Show() {
  applyLimits();
  w_->show();
}

bool TForm::Showing() const { return w_->isVisible(); }

void TForm::Close() {
  if (!w_->isVisible()) return;
  w_->closingByForm = true;
  closing();
  if (modalResult_ == mrNone) modalResult_ = mrCancel;
  w_->done(modalResult_ == mrOk ? QDialog::Accepted : QDialog::Rejected);
  w_->closingByForm = false;
}

void TForm::SetModalResult(int r) {
  modalResult_ = r;
  if (r != mrNone && w_->isVisible()) {
    w_->closingByForm = true;
    closing();
    w_->done(r == mrOk ? QDialog::Accepted : QDialog::Rejected);
    w_->closingByForm = false;
  }
}

void TForm::activated() {
  if (activatedThisShowing_) return;
  activatedThisShowing_ = true;
  if (OnActivate) SafeInvoke([&] { OnActivate(this); });
}

void TForm::closing() {
  if (OnClose) SafeInvoke([&] { OnClose(this); });
}

void TForm::SetClientSize(int width, int height) {
  w_->resize(width, height);
  if (border_ != bsSizeable) w_->setFixedSize(width, height);
}
int TForm::ClientWidth() const { return w_->width(); }
int TForm::ClientHeight() const { return w_->height(); }

void TForm::SetBorderStyle(TFormBorderStyle s) {
  border_ = s;
  if (s != bsSizeable) w_->setFixedSize(w_->size());
  SetBorderIcons(sysMenu_, minBox_, maxBox_);
}

void TForm::SetBorderIcons(bool systemMenu, bool minimize, bool maximize) {
  sysMenu_ = systemMenu;
  minBox_ = minimize;
  maxBox_ = maximize;
  Qt::WindowFlags f = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (border_ == bsDialog) f = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (systemMenu) f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (systemMenu && minimize) f |= Qt::WindowMinimizeButtonHint;
  if (systemMenu && maximize) f |= Qt::WindowMaximizeButtonHint;
  if (style_ == fsStayOnTop) f |= Qt::WindowStaysOnTopHint;
  bool vis = w_->isVisible();
  restyling_ = true;
  w_->setWindowFlags(f);
  if (vis) w_->show();
  restyling_ = false;
}

void TForm::SetFormStyle(TFormStyle s) {
  style_ = s;
  SetBorderIcons(sysMenu_, minBox_, maxBox_);
}

void TForm::GetMinMaxInfo(TMinMaxInfo&) {}

void TForm::applyLimits() {
  TMinMaxInfo info{};
  QSize screen(1 << 14, 1 << 14);
  if (auto* s = QApplication::primaryScreen()) screen = s->availableGeometry().size();
  info.ptMaxSize = {screen.width(), screen.height()};
  info.ptMaxTrackSize = {1 << 14, 1 << 14};
  info.ptMinTrackSize = {0, 0};
  GetMinMaxInfo(info);
  if (info.ptMinTrackSize.x == 0 && info.ptMinTrackSize.y == 0 &&
      info.ptMaxTrackSize.y >= (1 << 14))
    return;
  // The record speaks of outer pixels; Qt limits the client area.
  int fw = kFrameWidth, fh = kFrameHeight;
  auto fg = w_->frameGeometry(), g = w_->geometry();
  if (w_->isVisible() && fg.width() > g.width()) {
    fw = fg.width() - g.width();
    fh = fg.height() - g.height();
  }
  w_->setMinimumSize(std::max(0, info.ptMinTrackSize.x - fw),
                     std::max(0, info.ptMinTrackSize.y - fh));
  w_->setMaximumSize(std::max(0, info.ptMaxTrackSize.x - fw),
                     std::max(0, info.ptMaxTrackSize.y - fh));
}
