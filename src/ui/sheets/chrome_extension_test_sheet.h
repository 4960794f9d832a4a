#pragma once
// The browser-extension test sheet: the connection status of the browser
// extension, a web-search pane and a chatbot pane that send their text
// through the plugin server and show the answer, error or time-out below,
// and a banner while no extension is connected. Draws what its
// ChromeExtensionTestModel holds.
//
// GUI thread only. The server must outlive the sheet.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <memory>

#include "ui/sheets/chrome_extension_test_model.h"
#include "ui/sheets/sheet_chrome.h"

namespace voxlet {

class ChromeExtensionTestSheet final : public QWidget {
 public:
  using PaneKind = ChromeExtensionTestModel::PaneKind;

  ChromeExtensionTestSheet(MainExecutor& main, BrowserExtensionRequests& server, QWidget* parent = nullptr);
  ~ChromeExtensionTestSheet() override;

  ChromeExtensionTestModel& model() { return model_; }
  // What the widgets show, for tests.
  QString statusText() const;
  bool isBannerShown() const;
  bool isButtonEnabled(PaneKind kind) const;
  bool isSpinnerShown(PaneKind kind) const;
  bool isResultShown(PaneKind kind) const;
  QString resultCaption(PaneKind kind) const;
  QString resultText(PaneKind kind) const;
  void typeInput(PaneKind kind, const QString& text);
  void pressButton(PaneKind kind);

  std::function<void()> onClose;

 private:
  struct PaneWidgets {
    QLineEdit* input = nullptr;
    QPushButton* button = nullptr;
    QWidget* resultBlock = nullptr;
    QLabel* caption = nullptr;
    QPlainTextEdit* result = nullptr;
  };
  QWidget* makePane(PaneKind kind, QWidget* parent);
  void refresh();
  PaneWidgets& widgets(PaneKind kind) { return kind == PaneKind::search ? search_ : chat_; }
  const PaneWidgets& widgets(PaneKind kind) const { return kind == PaneKind::search ? search_ : chat_; }

  ChromeExtensionTestModel model_;
  PaneWidgets search_;
  PaneWidgets chat_;
  QWidget* statusDot_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* banner_ = nullptr;
  Subscription changed_;
};

// Opens the test sheet over `parent` (deleted when closed).
ChromeExtensionTestSheet* showChromeExtensionTestSheet(QWidget* parent, MainExecutor& main,
                                                       BrowserExtensionRequests& server);

}  // namespace voxlet
