// The box the layer shows a failure or a summary in (ShowError and
// ShowException in components.h): the style's stop icon, the message, an OK
// button, and the details, where there are any, behind a button. It looks
// and answers the keyboard as Qt's own message box does, and unlike that box
// it stays within the screen's available area whatever the message.
#ifndef UI_ERROR_BOX_QT_H_
#define UI_ERROR_BOX_QT_H_

#include <QDialog>
#include <QSize>
#include <QString>

class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QRect;
class QTextEdit;

// Its parts carry names for whoever looks inside (tests, accessibility
// tools): "icon", "message" (the message as shown), "detailsButton" and
// "details". A screen reader is told it is an alert, and is given the
// message whole as its value.
class TErrorBox : public QDialog {
  Q_OBJECT

 public:
  // details, when not empty, are behind the details button.
  TErrorBox(const QString& title, const QString& message, const QString& details, QWidget* parent);

  // The message as given: the box may show it wrapped anywhere, or
  // shortened to the lines the screen has room for.
  const QString& message() const { return message_; }

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // What a size was worked out for: the room on the screen (its available
  // area less the window's frame), the available area, and whether the
  // details showed.
  struct TFitFor {
    QSize room;
    QSize screen;
    bool details = false;
    bool operator==(const TFitFor&) const = default;
  };

  void AddDetails(const QString& details);
  void ToggleDetails();
  // Sizes the box for the room it has, and moves it within the screen
  // unless place is false.
  void Fit(bool place = true);
  QSize SizeFor(const TFitFor& fitFor);
  int NaturalWidth(const TFitFor& fitFor);
  int ShowLinesThatFit(int width, int most);
  int MinimumWidth();
  int HeightFor(int width);
  int Around();
  void MoveWithin(const QRect& area);

  QString message_;
  QGridLayout* grid_ = nullptr;
  QLabel* icon_ = nullptr;
  QLabel* label_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  QPushButton* detailsButton_ = nullptr;  // null without details
  QWidget* details_ = nullptr;            // the line and the text, or null
  QTextEdit* detailsText_ = nullptr;
  TFitFor fitFor_;
  bool fitted_ = false;
  bool fitting_ = false;
  int around_ = -1;
};

#endif  // UI_ERROR_BOX_QT_H_
