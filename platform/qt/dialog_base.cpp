/*
 * Lays out a dialog from a template in font-relative units and keeps it in proportion when
 * resized. The constructor measures the font first, since every conversion to pixels rests on
 * those base units. PlaceControl records each control with its template rectangle, and LayOut
 * recomputes all positions from these records after each placement or resize. Timers go through a
 * map from the caller's ids to Qt's, and one flag decides whether close requests get through.
 */
#include "platform/qt/dialog_base.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QResizeEvent>
#include <QTimerEvent>

#include <algorithm>

namespace platform_qt {

namespace {

// Rounds halves up for values that are not negative, with a 64-bit product against overflow. 7
// units at a base of 6 over 4 give (42 + 2) / 4 = 11 for 10.5.
int MulDiv(int value, int numerator, int denominator) {
  const long long product = static_cast<long long>(value) * numerator;
  return static_cast<int>((product + denominator / 2) / denominator);
}

}  // namespace

DialogBase::DialogBase(const char* caption, int clientWidthUnits, int clientHeightUnits)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle(QString::fromLatin1(caption));
  QFont dialogFont = font();
  dialogFont.setPointSize(8);
  setFont(dialogFont);

  // The dialog base units: the average width of the Latin letters (rounded)
  // and the full height of the font.
  const QFontMetrics metrics(dialogFont);
  const int letters =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Divides the width of 52 letters in two steps to round it: 338 pixels give 13, then 14 / 2 = 7
  // for an average of 6.5. The minimum of 1 keeps sizes from collapsing to zero.
  baseX_ = std::max(1, (letters / 26 + 1) / 2);
  baseY_ = std::max(1, metrics.height());

  templateClient_ = ToPixels({0, 0, clientWidthUnits, clientHeightUnits}).size();
  resize(templateClient_);
  setMinimumSize(templateClient_ / 2);
  setSizeGripEnabled(true);
}

DialogBase::~DialogBase() = default;

QRect DialogBase::ToPixels(const DialogRect& r) const {
  return QRect(MulDiv(r.x, baseX_, 4), MulDiv(r.y, baseY_, 8), MulDiv(r.width, baseX_, 4),
               MulDiv(r.height, baseY_, 8));
}

// Keeps only a pointer, so the control must live as long as the dialog can still be laid out.
void DialogBase::PlaceControl(QWidget& control, const DialogRect& rect, VerticalResize resize) {
  placed_.push_back({&control, rect, resize});
  LayOut();
}

void DialogBase::LayOut() {
  const double sx =
      templateClient_.width() > 0 ? static_cast<double>(width()) / templateClient_.width() : 1.0;
  const int extraHeight = height() - templateClient_.height();
  for (const Placed& p : placed_) {
    // Starts from the template each time, not from the current geometry, so rounding errors do not
    // add up over many resizes.
    QRect r = ToPixels(p.rect);
    const int left = static_cast<int>(r.left() * sx + 0.5);
    // Scales the right edge rather than the width, so controls whose edges touch in template
    // pixels still touch afterwards.
    const int right = static_cast<int>((r.left() + r.width()) * sx + 0.5);
    int top = r.top();
    int h = r.height();
    switch (p.resize) {
      case VerticalResize::kStayTop:
        break;
      case VerticalResize::kGrow:
        // extraHeight is negative when the dialog is smaller than its template, hence the lower
        // limit.
        h = std::max(1, h + extraHeight);
        break;
      case VerticalResize::kFollowBottom:
        top += extraHeight;
        break;
    }
    p.control->setGeometry(left, top, std::max(1, right - left), h);
  }
}

void DialogBase::SetTimer(int id, int milliseconds) {
  // Without this, restarting an id would leave its old Qt timer running with no entry to stop it
  // by.
  KillTimer(id);
  timers_[id] = startTimer(milliseconds, Qt::PreciseTimer);
}

void DialogBase::KillTimer(int id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  killTimer(it->second);
  timers_.erase(it);
}

bool DialogBase::IsTimerRunning(int id) const { return timers_.count(id) != 0; }

void DialogBase::SetClosable(bool closable) { closable_ = closable; }

// Escape arrives here and not in closeEvent, so both check the flag. accept() and done() are not
// held back.
void DialogBase::reject() {
  if (closable_) QDialog::reject();
}

void DialogBase::timerEvent(QTimerEvent* event) {
  for (const auto& [id, qtId] : timers_) {
    if (qtId == event->timerId()) {
      OnTimer(id);
      // Must leave the loop at once, because OnTimer may start or stop timers and so change the
      // map being walked.
      return;
    }
  }
  QDialog::timerEvent(event);
}

void DialogBase::closeEvent(QCloseEvent* event) {
  if (closable_) {
    QDialog::closeEvent(event);
  } else {
    event->ignore();
  }
}

void DialogBase::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  LayOut();
}

}  // namespace platform_qt
