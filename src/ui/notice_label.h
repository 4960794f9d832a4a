#pragma once
// A one-line label for a notice of any length (why nothing records, what
// was left out): where the room is too narrow for it, the text ends in an
// ellipsis after its last whole word that fits, never cut at the edge
// mid-word, and the whole notice stays reachable as the tooltip and the
// accessible name. It asks the layout for its whole text's width and
// gives way down to its first word.
//
// GUI thread only.

#include <QLabel>
#include <QString>

namespace voxlet {

class NoticeLabel final : public QLabel {
 public:
  explicit NoticeLabel(QWidget* parent = nullptr);

  void setNotice(const QString& text);
  const QString& notice() const { return whole_; }
  // Whether the notice shows only its beginning.
  bool isCut() const { return text() != whole_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Shows what fits of the notice in the room the label has now.
  void fit();
  int widthFor(const QString& text) const;

  QString whole_;
};

}  // namespace voxlet
