#include "ui/claude_code/claude_code_debug_view.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <chrono>

#include "platform/graphemes.h"
#include "plugins/relay_pairing.h"
#include "ui/symbols.h"

namespace voxlet {

namespace {

enum class TextStyle { headline, subheadline, caption, caption2 };

QFont styleFont(TextStyle style, bool bold = false, bool monospaced = false) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  switch (style) {
    case TextStyle::headline: font.setPointSizeF(13); font.setWeight(QFont::DemiBold); break;
    case TextStyle::subheadline: font.setPointSizeF(11); break;
    case TextStyle::caption: font.setPointSizeF(10); break;
    case TextStyle::caption2: font.setPointSizeF(9); break;
  }
  if (bold) font.setBold(true);
  return font;
}

QColor secondaryColor(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

QLabel* label(const QString& text, TextStyle style, bool bold = false, bool secondary = false,
              QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setFont(styleFont(style, bold));
  if (secondary) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, secondaryColor(l));
    l->setPalette(p);
  }
  return l;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A named symbol at a fixed size.
class SymbolIcon final : public QWidget {
 public:
  SymbolIcon(std::string name, QColor color, int size, QWidget* parent = nullptr)
      : QWidget(parent), name_(std::move(name)), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintSymbol(painter, name_, QRectF(rect()).adjusted(1, 1, -1, -1), color_);
  }

 private:
  std::string name_;
  QColor color_;
};

// A flat button showing a symbol.
QPushButton* symbolButton(const std::string& name, const QColor& color, int size, const QString& tip,
                          QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setFlat(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setFixedSize(size + 6, size + 6);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  auto* icon = new SymbolIcon(name, color, size, button);
  icon->move(3, 3);
  return button;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette p = line->palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::Mid));
  line->setPalette(p);
  return line;
}

QWidget* section(QWidget* parent, QPalette::ColorRole background) {
  auto* w = new QWidget(parent);
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, p.color(background));
  w->setPalette(p);
  return w;
}

// A filled circle.
class Dot final : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
  void setColor(QColor c) {
    color_ = c;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
  }

 private:
  QColor color_ = Qt::red;
};

// An agent row: the whole rectangle takes clicks.
class AgentRow final : public QWidget {
 public:
  AgentRow(const ClaudeAgent& agent, bool selected, std::function<void()> onClick, QWidget* parent)
      : QWidget(parent), onClick_(std::move(onClick)) {
    setObjectName("agentRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->addWidget(selected ? new SymbolIcon("checkmark.circle.fill", palette().color(QPalette::Highlight), 14, this)
                            : new SymbolIcon("circle", secondaryColor(this), 14, this));
    auto* column = new QVBoxLayout();
    column->setSpacing(0);
    column->addWidget(label(qs(agent.projectName), TextStyle::caption, true, false, this));
    column->addWidget(label(qs(agentDetailLine(agent)), TextStyle::caption2, false, true, this));
    row->addLayout(column);
    row->addStretch(1);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && onClick_) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

std::string messageDisplayContent(const std::string& content, bool expanded) {
  if (expanded || graphemes::count(content) <= 1000) return content;
  return graphemes::substr(content, 0, 1000) + "...";
}

bool messageIsExpandable(const std::string& content) { return graphemes::count(content) > 200; }

std::string agentDetailLine(const ClaudeAgent& agent) {
  return std::string(agent.agentType == ClaudeAgentType::tmux ? "tmux" : "pid") + ": " + agent.id +
         " \u2022 " + agent.tty;
}

std::string messageCountText(size_t count) { return std::to_string(count) + " messages"; }

// ----- QR code -----

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
  setObjectName("pairingQRCode");
  setFixedSize(120, 120);
}

void QrCodeView::setMatrix(std::optional<QrCodeMatrix> matrix) {
  matrix_ = std::move(matrix);
  update();
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF box(rect());
  if (!matrix_ || matrix_->size <= 0) {
    QColor gray(Qt::gray);
    gray.setAlphaF(0.2);
    painter.fillRect(box, gray);
    painter.setFont(styleFont(TextStyle::caption));
    painter.setPen(secondaryColor(this));
    painter.drawText(box, Qt::AlignCenter, QStringLiteral("QR Code"));
    return;
  }
  // A light quiet zone of two modules keeps the code readable on any backdrop.
  const int modules = matrix_->size + 4;
  const double side = std::min(box.width(), box.height());
  const double unit = side / modules;
  const QPointF origin(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.fillRect(QRectF(origin, QSizeF(side, side)), Qt::white);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (int y = 0; y < matrix_->size; ++y) {
    for (int x = 0; x < matrix_->size; ++x) {
      if (!matrix_->isDark(x, y)) continue;
      // Edges snap to the same device pixels for neighbouring modules.
      const double left = origin.x() + (x + 2) * unit, top = origin.y() + (y + 2) * unit;
      painter.drawRect(QRectF(QPointF(left, top), QPointF(left + unit, top + unit)));
    }
  }
}

// ----- message row -----

ClaudeCodeMessageRow::ClaudeCodeMessageRow(const ClaudeSessionMessage& message, QWidget* parent)
    : QFrame(parent), message_(message) {
  setObjectName("messageRow");
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::Base));
  setPalette(p);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(4);
  auto* top = new QHBoxLayout();
  std::string icon = "message.fill";
  QColor iconColor(0x0A, 0x84, 0xFF);
  if (message.isError) icon = "exclamationmark.triangle.fill", iconColor = QColor(0xFF, 0x3B, 0x30);
  else if (message.toolName) icon = "hammer.fill", iconColor = QColor(0xFF, 0x95, 0x00);
  top->addWidget(new SymbolIcon(icon, iconColor, 12, this));
  top->addWidget(label(qs(message.type), TextStyle::caption, true, false, this));
  if (message.toolName) {
    auto* tool = label(qs("\u2022 " + *message.toolName), TextStyle::caption, false, false, this);
    QPalette tp = tool->palette();
    tp.setColor(QPalette::WindowText, QColor(0xFF, 0x95, 0x00));
    tool->setPalette(tp);
    top->addWidget(tool);
  }
  top->addStretch(1);
  if (messageIsExpandable(message.content)) {
    more_ = new QPushButton(QStringLiteral("More"), this);
    more_->setFlat(true);
    more_->setFocusPolicy(Qt::NoFocus);
    more_->setFont(styleFont(TextStyle::caption2));
    QObject::connect(more_, &QPushButton::clicked, this, [this] { setExpanded(!expanded_); });
    top->addWidget(more_);
  }
  const auto msecs = std::chrono::duration_cast<std::chrono::milliseconds>(message.timestamp.time_since_epoch());
  const QString time = QDateTime::fromMSecsSinceEpoch(msecs.count()).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
  top->addWidget(label(time, TextStyle::caption2, false, true, this));
  column->addLayout(top);

  content_ = new QLabel(this);
  content_->setObjectName("messageContent");
  content_->setFont(styleFont(TextStyle::caption, false, true));
  content_->setWordWrap(true);
  content_->setTextFormat(Qt::PlainText);
  content_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  content_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // A long unbroken run is clipped rather than widening the row past the list.
  content_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  content_->setMinimumWidth(0);
  if (message.isError) {
    QPalette cp = content_->palette();
    cp.setColor(QPalette::WindowText, QColor(0xFF, 0x3B, 0x30));
    content_->setPalette(cp);
  }
  column->addWidget(content_);
  setExpanded(false);
}

void ClaudeCodeMessageRow::setExpanded(bool expanded) {
  expanded_ = expanded;
  if (more_) more_->setText(expanded ? QStringLiteral("Less") : QStringLiteral("More"));
  content_->setText(qs(messageDisplayContent(message_.content, expanded)));
  // Fifteen lines at most while collapsed.
  const int fifteenLines = content_->fontMetrics().lineSpacing() * 15;
  content_->setMaximumHeight(expanded ? QWIDGETSIZE_MAX : fifteenLines);
}

// ----- the window -----

std::optional<QrCodeMatrix> ClaudeCodeDebugView::generateQRCode(const QrCodeGenerator& generator,
                                                                const std::string& projectId) {
  Result<QrCodeMatrix> matrix = generator.generate(pairingUrl(projectId), QrCorrectionLevel::H);
  if (!matrix) return std::nullopt;
  return std::move(matrix).value();
}

ClaudeCodeDebugView::ClaudeCodeDebugView(ClaudeCodeDebugSources sources, const QrCodeGenerator& qr,
                                         std::function<std::string()> pairingProjectId, QWidget* parent)
    : QWidget(parent),
      viewModel_(std::make_unique<ClaudeCodeDebugViewModel>(sources)),
      qrGenerator_(qr),
      pairingProjectId_(std::move(pairingProjectId)) {
  setObjectName("claudeCodeDebugView");
  setMinimumSize(400, 500);
  dismiss = [this] { window()->close(); };
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // 1. Header.
  auto* header = section(this, QPalette::Window);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(12, 12, 12, 12);
  headerRow->addWidget(new SymbolIcon("terminal", palette().color(QPalette::WindowText), 16, header));
  headerRow->addWidget(label(QStringLiteral("Claude Code Bridge"), TextStyle::headline, false, false, header));
  headerRow->addStretch(1);
  auto* dot = new Dot(header);
  statusDot_ = dot;
  headerRow->addWidget(dot);
  statusText_ = label(QString(), TextStyle::caption, false, true, header);
  statusText_->setObjectName("connectionStatus");
  headerRow->addWidget(statusText_);
  auto* close = symbolButton("xmark.circle.fill", secondaryColor(this), 18, QStringLiteral("Close"), header);
  close->setObjectName("closeButton");
  QObject::connect(close, &QPushButton::clicked, this, [this] {
    if (dismiss) dismiss();
  });
  headerRow->addWidget(close);
  root->addWidget(header);
  root->addWidget(divider(this));

  // 3. Pairing.
  auto* pairing = section(this, QPalette::Base);
  auto* pairingColumn = new QVBoxLayout(pairing);
  pairingColumn->setContentsMargins(12, 12, 12, 12);
  pairingColumn->setSpacing(8);
  pairingColumn->setAlignment(Qt::AlignHCenter);
  pairingColumn->addWidget(label(QStringLiteral("iPhone Setup"), TextStyle::subheadline, true, false, pairing), 0,
                           Qt::AlignHCenter);
  pairingColumn->addWidget(
      label(QStringLiteral("Scan with echoboard iOS app"), TextStyle::caption, false, true, pairing), 0,
      Qt::AlignHCenter);
  qr_ = new QrCodeView(pairing);
  pairingColumn->addWidget(qr_, 0, Qt::AlignHCenter);
  pairingColumn->addWidget(label(QStringLiteral("Project ID:"), TextStyle::caption2, true, false, pairing), 0,
                           Qt::AlignHCenter);
  projectIdLabel_ = new QLabel(pairing);
  projectIdLabel_->setObjectName("projectId");
  projectIdLabel_->setFont(styleFont(TextStyle::caption2, false, true));
  projectIdLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  projectIdLabel_->setTextFormat(Qt::PlainText);
  pairingColumn->addWidget(projectIdLabel_, 0, Qt::AlignHCenter);
  auto* pairingButtons = new QHBoxLayout();
  revealButton_ = new QPushButton(pairing);
  revealButton_->setObjectName("revealPairing");
  revealButton_->setFlat(true);
  QObject::connect(revealButton_, &QPushButton::clicked, this, [this] { setPairingRevealed(!revealed_); });
  resetButton_ = new QPushButton(QStringLiteral("Reset pairing"), pairing);
  resetButton_->setObjectName("resetPairing");
  resetButton_->setFlat(true);
  resetButton_->setToolTip(QStringLiteral("Make a new pairing ID; a phone paired with the old one must scan again"));
  QObject::connect(resetButton_, &QPushButton::clicked, this, [this] {
    if (resetPairing) setProjectId(resetPairing());
  });
  pairingButtons->addWidget(revealButton_);
  pairingButtons->addWidget(resetButton_);
  pairingColumn->addLayout(pairingButtons);
  root->addWidget(pairing);
  root->addWidget(divider(this));

  // 5. Agents.
  auto* agentsSection = section(this, QPalette::Base);
  auto* agentsColumn = new QVBoxLayout(agentsSection);
  agentsColumn->setContentsMargins(12, 12, 12, 12);
  agentsColumn->setSpacing(8);
  auto* agentsHeader = new QHBoxLayout();
  agentsHeader->addWidget(label(QStringLiteral("Agents"), TextStyle::subheadline, true, false, agentsSection));
  agentsHeader->addStretch(1);
  auto* refresh = symbolButton("arrow.clockwise", palette().color(QPalette::Highlight), 14,
                               QStringLiteral("Refresh Agents"), agentsSection);
  refresh->setObjectName("refreshButton");
  QObject::connect(refresh, &QPushButton::clicked, this, [this] { viewModel_->requestAgentList(); });
  agentsHeader->addWidget(refresh);
  agentsColumn->addLayout(agentsHeader);
  agentRows_ = new QVBoxLayout();
  agentRows_->setSpacing(0);
  agentsColumn->addLayout(agentRows_);
  root->addWidget(agentsSection);
  root->addWidget(divider(this));

  // 7. Log header.
  auto* logHeader = new QHBoxLayout();
  logHeader->setContentsMargins(12, 8, 12, 0);
  logHeader->addWidget(label(QStringLiteral("Message Log"), TextStyle::subheadline, true, false, this));
  logHeader->addStretch(1);
  messageCount_ = label(QString(), TextStyle::caption, false, true, this);
  messageCount_->setObjectName("messageCount");
  logHeader->addWidget(messageCount_);
  auto* trash = symbolButton("trash", secondaryColor(this), 14, QStringLiteral("Clear Messages"), this);
  trash->setObjectName("clearButton");
  QObject::connect(trash, &QPushButton::clicked, this, [this] { viewModel_->clearMessages(); });
  logHeader->addWidget(trash);
  root->addLayout(logHeader);

  // 8. Messages.
  messageScroll_ = new QScrollArea(this);
  messageScroll_->setObjectName("messageList");
  messageScroll_->setWidgetResizable(true);
  messageScroll_->setFrameShape(QFrame::NoFrame);
  messageScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(messageScroll_);
  messageRows_ = new QVBoxLayout(list);
  messageRows_->setContentsMargins(12, 12, 12, 12);
  messageRows_->setSpacing(8);
  messageRows_->addStretch(1);
  messageScroll_->setWidget(list);
  root->addWidget(messageScroll_, 1);

  setProjectId("");  // the first render shows the code of the empty id
  subscriptions_ += viewModel_->isConnected.subscribe([this](const bool&) { renderConnection(); });
  subscriptions_ += viewModel_->agents.subscribe([this](const auto&) { renderAgents(); });
  subscriptions_ += viewModel_->selectedAgentId.subscribe([this](const auto&) { renderAgents(); });
  subscriptions_ += viewModel_->messages.subscribe([this](const auto&) { renderMessages(); });
  renderConnection();
  renderAgents();
  renderMessages();
}

ClaudeCodeDebugView::~ClaudeCodeDebugView() { subscriptions_.clear(); }

void ClaudeCodeDebugView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (pairingProjectId_) setProjectId(pairingProjectId_());
  // A window shown again (the status menu keeps its window) observes again.
  if (!viewModel_->isObserving()) viewModel_->startObserving();
}

void ClaudeCodeDebugView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  viewModel_->stopObserving();
}

void ClaudeCodeDebugView::setProjectId(std::string id) {
  projectId_ = std::move(id);
  renderPairing();
}

void ClaudeCodeDebugView::setPairingRevealed(bool revealed) {
  revealed_ = revealed;
  renderPairing();
}

void ClaudeCodeDebugView::renderPairing() {
  qr_->setMatrix(revealed_ ? generateQRCode(qrGenerator_, projectId_) : std::nullopt);
  projectIdLabel_->setText(qs(revealed_ ? projectId_ : maskedPairingId(projectId_)));
  revealButton_->setText(revealed_ ? QStringLiteral("Hide") : QStringLiteral("Show"));
  resetButton_->setVisible(static_cast<bool>(resetPairing));
}

void ClaudeCodeDebugView::renderConnection() {
  const bool connected = viewModel_->isConnected.get();
  static_cast<Dot*>(statusDot_)->setColor(connected ? QColor(0x34, 0xC7, 0x59) : QColor(0xFF, 0x3B, 0x30));
  statusText_->setText(connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"));
}

void ClaudeCodeDebugView::renderAgents() {
  while (QLayoutItem* item = agentRows_->takeAt(0)) {
    // A row may be handling the click that led here: it goes later.
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  QWidget* owner = agentRows_->parentWidget();
  const auto& agents = viewModel_->agents.get();
  if (agents.empty()) {
    auto* none = label(QStringLiteral("No Claude agents detected"), TextStyle::caption, false, true, owner);
    none->setObjectName("noAgents");
    agentRows_->addWidget(none);
    return;
  }
  const auto& selected = viewModel_->selectedAgentId.get();
  for (const auto& agent : agents) {
    const bool isSelected = selected && *selected == agent.id;
    agentRows_->addWidget(new AgentRow(agent, isSelected, [this, agent] { viewModel_->selectAgent(agent); }, owner));
  }
}

void ClaudeCodeDebugView::renderMessages() {
  const auto& messages = viewModel_->messages.get();
  messageCount_->setText(qs(messageCountText(messages.size())));
  std::map<std::string, ClaudeCodeMessageRow*> kept;
  for (const auto& message : messages) {
    auto it = rowsById_.find(message.id);
    if (it != rowsById_.end()) {
      kept.emplace(message.id, it->second);
      rowsById_.erase(it);
    }
  }
  for (auto& [id, row] : rowsById_) {
    messageRows_->removeWidget(row);
    row->hide();
    row->deleteLater();
  }
  rowsById_ = std::move(kept);
  // New messages only ever arrive at the end.
  for (const auto& message : messages) {
    if (rowsById_.count(message.id)) continue;
    auto* row = new ClaudeCodeMessageRow(message, messageRows_->parentWidget());
    messageRows_->insertWidget(messageRows_->count() - 1, row);
    rowsById_.emplace(message.id, row);
  }
  if (messages.size() != lastMessageCount_ && !messages.empty()) {
    QTimer::singleShot(0, messageScroll_, [scroll = messageScroll_] {
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
  }
  lastMessageCount_ = messages.size();
}

}  // namespace voxlet
