#include "ui/claude_code/claude_code_menu.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/linux/qrencode_qr_code.h"
#include "platform/uuid.h"
#include "ui/claude_code/claude_code_debug_view.h"
#include "ui/symbols.h"

namespace voxlet {

namespace {

QIcon templateIcon(const std::string& symbol, const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintSymbol(painter, symbol, QRectF(6, 6, 20, 20), color);
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

std::string agentMenuTitle(const ClaudeAgent& agent, bool selected) {
  return std::string(selected ? "\u25CF " : "  ") + agent.projectName + " (" +
         (agent.agentType == ClaudeAgentType::tmux ? "tmux" : "pid") + ": " + agent.id + ")";
}

ClaudeCodeMenuBarController::ClaudeCodeMenuBarController(ClaudeCodeMenuSources sources)
    : sources_(std::move(sources)), alive_(std::make_shared<ClaudeCodeMenuBarController*>(this)) {}

ClaudeCodeMenuBarController::~ClaudeCodeMenuBarController() {
  *alive_ = nullptr;
  delete debugWindow_.data();
}

void ClaudeCodeMenuBarController::fillMenu(QMenu& menu) {
  menu.clear();
  const bool connected = sources_.relay && sources_.relay->isConnected.get();
  QAction* state = menu.addAction(connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"));
  state->setEnabled(false);
  state->setIcon(templateIcon(connected ? "circle.fill" : "circle", menu.palette().color(QPalette::WindowText)));
  menu.addSeparator();
  QAction* refresh = menu.addAction(QStringLiteral("Refresh Agents"));
  refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  QObject::connect(refresh, &QAction::triggered, &menu, [this] { refreshAgents(); });
  if (!connected) {
    QAction* again = menu.addAction(QStringLiteral("Reconnect"));
    QObject::connect(again, &QAction::triggered, &menu, [this] { reconnect(); });
  }
  menu.addSeparator();
  QAction* debug = menu.addAction(QStringLiteral("Show Debug View..."));
  debug->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
  QObject::connect(debug, &QAction::triggered, &menu, [this] { showDebugView(); });

  // The agent section comes last.
  const std::vector<ClaudeAgent> agents = sources_.service ? sources_.service->agents.get() : std::vector<ClaudeAgent>{};
  const std::optional<ClaudeAgent> selected =
      sources_.service ? sources_.service->selectedAgent.get() : std::optional<ClaudeAgent>{};
  menu.addAction(QString::fromStdString("Agents (" + std::to_string(agents.size()) + ")"))->setEnabled(false);
  for (const auto& agent : agents) {
    const bool isSelected = selected && selected->id == agent.id;
    QAction* item = menu.addAction(QString::fromStdString(agentMenuTitle(agent, isSelected)));
    item->setData(QString::fromStdString(agent.id));
    QObject::connect(item, &QAction::triggered, &menu, [this, id = agent.id] { selectAgent(id); });
  }
  if (agents.empty()) menu.addAction(QStringLiteral("  No Claude agents running"))->setEnabled(false);
}

void ClaudeCodeMenuBarController::attach(QMenu& menu) {
  std::weak_ptr<ClaudeCodeMenuBarController*> weak = alive_;
  QMenu* target = &menu;
  QObject::connect(target, &QMenu::aboutToShow, target, [weak, target] {
    auto alive = weak.lock();
    if (alive && *alive) (*alive)->fillMenu(*target);
  });
  fillMenu(menu);
}

void ClaudeCodeMenuBarController::selectAgent(const std::string& agentId) {
  ClaudeCodeService* service = sources_.service;
  if (!service) return;
  // The agent may have left the list since the menu was built.
  sources_.main->post([service, agentId] {
    if (auto agent = service->agentWithId(agentId)) service->selectAgent(*agent);
  });
}

void ClaudeCodeMenuBarController::refreshAgents() {
  RelayPluginForwarder* forwarder = sources_.forwarder;
  if (!forwarder) return;
  PluginJson request = {{"id", Uuid::random().uuidString()}, {"type", "CLAUDE_LIST_REQ"}, {"payload", PluginJson::object()}};
  sources_.main->post([forwarder, request] { forwarder->forwardFromRelay(request); });
}

void ClaudeCodeMenuBarController::reconnect() {
  if (sources_.relay) sources_.relay->connect();
}

void ClaudeCodeMenuBarController::showDebugView() {
  if (!debugWindow_) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName("claudeCodeDebugWindow");
    window->setWindowTitle(QStringLiteral("Claude Code Debug"));
    window->resize(500, 600);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    ClaudeCodeDebugSources view{sources_.main, sources_.service,
                                sources_.relay ? &sources_.relay->isConnected : nullptr, sources_.forwarder};
    static const QrencodeQrCodeGenerator fallbackQr;
    const QrCodeGenerator& qr = sources_.qr ? *sources_.qr : fallbackQr;
    auto* debugView = new ClaudeCodeDebugView(view, qr, sources_.pairingProjectId, window);
    debugView->resetPairing = resetPairing;
    layout->addWidget(debugView);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      window->move(area.center() - QPoint(250, 300));
    }
    debugWindow_ = window;
  }
  debugWindow_->show();
  debugWindow_->raise();
  debugWindow_->activateWindow();
}

}  // namespace voxlet
