// The thin dialog layer over Qt Widgets: a dialog laid out in dialog units of
// its 8-point font, with numbered one-shot style timers, and a switch that
// refuses every way of closing it (close box, Escape, window manager).
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QSize>

#include <map>
#include <vector>

class QCloseEvent;
class QResizeEvent;
class QTimerEvent;

namespace platform_qt {

// A rectangle in dialog units: x and width in quarters of the font's average
// character width, y and height in eighths of its height.
struct DialogRect {
  int x, y, width, height;
};

// How a control follows when the dialog is resized: horizontally every
// control keeps its proportions; vertically a growing control takes the extra
// height and the controls below it keep their distance to the bottom edge.
enum class VerticalResize { kStayTop, kGrow, kFollowBottom };

class DialogBase : public QDialog {
  Q_OBJECT

 public:
  // `clientSize` is the template's client area in dialog units.
  DialogBase(const char* caption, int clientWidthUnits, int clientHeightUnits);
  ~DialogBase() override;

  // Pixels for dialog units at this dialog's font.
  QRect ToPixels(const DialogRect& r) const;
  int BaseUnitX() const { return baseX_; }
  int BaseUnitY() const { return baseY_; }

  // Puts a child control at its template rectangle.
  void PlaceControl(QWidget& control, const DialogRect& rect, VerticalResize resize);

  // Starts timer `id` firing every `milliseconds`; OnTimer(id) is called each
  // time until KillTimer(id). Starting a running id restarts it.
  void SetTimer(int id, int milliseconds);
  void KillTimer(int id);
  bool IsTimerRunning(int id) const;

  // While false, close requests (close box, Escape, the window manager) are
  // refused. Starts false.
  void SetClosable(bool closable);
  bool IsClosable() const { return closable_; }

  void reject() override;

 protected:
  virtual void OnTimer(int id) = 0;

  void timerEvent(QTimerEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Placed {
    QWidget* control;
    DialogRect rect;
    VerticalResize resize;
  };
  void LayOut();

  int baseX_ = 0;
  int baseY_ = 0;
  QSize templateClient_;
  std::vector<Placed> placed_;
  std::map<int, int> timers_;  // our id -> Qt timer id
  bool closable_ = false;
};

}  // namespace platform_qt
