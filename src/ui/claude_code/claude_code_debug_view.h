#pragma once
// The Claude Code debug window's content: whether the relay is connected, the
// phone pairing QR code with its project id, the agents with the selected
// one (a click selects), and the newest session messages. It observes while
// shown and stops when hidden; showing it again refreshes it. GUI thread only.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/qr_code.h"
#include "ui/claude_code/claude_code_debug_view_model.h"

namespace voxlet {

// The collapsed text of a message: the whole content up to 1000 characters,
// else its first 1000 and "..."; expanded, everything.
std::string messageDisplayContent(const std::string& content, bool expanded);
// Whether a message offers More/Less (content over 200 characters).
bool messageIsExpandable(const std::string& content);
// "tmux: 7 • /dev/ttys001" / "pid: 1234 • ttys002".
std::string agentDetailLine(const ClaudeAgent& agent);
// "<n> messages" for every n.
std::string messageCountText(size_t count);

// A QR code drawn module by module at whatever size it is given (square,
// centred, no interpolation), or the gray "QR Code" placeholder without one.
class QrCodeView final : public QWidget {
 public:
  explicit QrCodeView(QWidget* parent = nullptr);
  void setMatrix(std::optional<QrCodeMatrix> matrix);
  const std::optional<QrCodeMatrix>& matrix() const { return matrix_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QrCodeMatrix> matrix_;
};

class ClaudeCodeMessageRow final : public QFrame {
 public:
  ClaudeCodeMessageRow(const ClaudeSessionMessage& message, QWidget* parent = nullptr);
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  QLabel* contentLabel() const { return content_; }
  QWidget* moreButton() const { return more_; }

 private:
  ClaudeSessionMessage message_;
  bool expanded_ = false;
  QLabel* content_ = nullptr;
  QPushButton* more_ = nullptr;
};

class ClaudeCodeDebugView final : public QWidget {
 public:
  ClaudeCodeDebugView(ClaudeCodeDebugSources sources, const QrCodeGenerator& qr,
                      std::function<std::string()> pairingProjectId, QWidget* parent = nullptr);
  ~ClaudeCodeDebugView() override;

  // The close button; closes the window by default.
  std::function<void()> dismiss;
  // "Reset pairing": makes a new pairing id (and has the relay join with it)
  // and returns it. Without it the button is not shown.
  std::function<std::string()> resetPairing;

  ClaudeCodeDebugViewModel& viewModel() { return *viewModel_; }
  const std::string& projectId() const { return projectId_; }
  QrCodeView* qrCode() const { return qr_; }
  // The pairing id is a credential: it is masked (and its QR code withheld)
  // until the user reveals it.
  bool isPairingRevealed() const { return revealed_; }
  void setPairingRevealed(bool revealed);

  // The QR code of "echoboard://setup?projectId=" + the id, or nothing.
  static std::optional<QrCodeMatrix> generateQRCode(const QrCodeGenerator& generator, const std::string& projectId);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void renderConnection();
  void renderAgents();
  void renderMessages();
  void setProjectId(std::string id);
  void renderPairing();

  std::unique_ptr<ClaudeCodeDebugViewModel> viewModel_;
  const QrCodeGenerator& qrGenerator_;
  std::function<std::string()> pairingProjectId_;
  std::string projectId_;
  bool revealed_ = false;

  QWidget* statusDot_ = nullptr;
  QLabel* statusText_ = nullptr;
  QrCodeView* qr_ = nullptr;
  QLabel* projectIdLabel_ = nullptr;
  QPushButton* revealButton_ = nullptr;
  QPushButton* resetButton_ = nullptr;
  QVBoxLayout* agentRows_ = nullptr;
  QLabel* messageCount_ = nullptr;
  QScrollArea* messageScroll_ = nullptr;
  QVBoxLayout* messageRows_ = nullptr;
  std::map<std::string, ClaudeCodeMessageRow*> rowsById_;
  size_t lastMessageCount_ = 0;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
