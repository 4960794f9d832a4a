#include "platform/linux/desktop/mutter_remote_desktop_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <cerrno>
#include <thread>

#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/desktop/nested_events.h"
#include "platform/log.h"

namespace voxlet {

using namespace std::chrono_literals;

namespace {

constexpr int kCallTimeoutMs = 5000;
const QString kService = QString::fromLatin1(MutterRemoteDesktopSession::kServiceName);
const QString kPath = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString kInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString kSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
constexpr uint32_t kShiftL = 0xffe1;

QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args = {}) {
  auto message = QDBusMessage::createMethodCall(kService, path, interface, method);
  message.setArguments(args);
  return QDBusConnection::sessionBus().call(message, QDBus::Block, kCallTimeoutMs);
}

Status failure(const QDBusMessage& reply, const std::string& what) {
  if (reply.type() != QDBusMessage::ErrorMessage) return Status::success();
  return Error("GNOME's remote desktop refused " + what + ": " + reply.errorMessage().toStdString());
}

// A file descriptor out of a reply, ours to close.
Result<int> takeDescriptor(const QDBusMessage& reply, const std::string& what) {
  if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty())
    return Error("GNOME's remote desktop refused " + what + ": " + reply.errorMessage().toStdString());
  const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
  if (!descriptor.isValid()) return Error("GNOME's remote desktop answered " + what + " without a file.");
  const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error("Cannot take the file of " + what + ".");
  return fd;
}

std::vector<std::string> stringsOf(const QVariant& value) {
  QStringList list;
  if (value.canConvert<QDBusArgument>()) {
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentType() == QDBusArgument::StructureType) {
      argument.beginStructure();
      argument >> list;
      argument.endStructure();
    } else if (argument.currentType() == QDBusArgument::ArrayType) {
      argument >> list;
    }
  } else {
    list = value.toStringList();
  }
  std::vector<std::string> strings;
  for (const auto& s : list) strings.push_back(s.toStdString());
  return strings;
}

}  // namespace

SelectionOwner selectionOwnerOf(const QVariantMap& options) {
  SelectionOwner owner;
  if (auto it = options.find(QStringLiteral("mime-types")); it != options.end()) owner.mimeTypes = stringsOf(*it);
  if (auto it = options.find(QStringLiteral("session-is-owner")); it != options.end())
    owner.ours = it->toBool() && !owner.mimeTypes.empty();
  return owner;
}

bool MutterRemoteDesktopSession::offered() {
  auto* bus = QDBusConnection::sessionBus().interface();
  if (!bus) return false;
  const auto reply = bus->isServiceRegistered(kService);
  return reply.isValid() && reply.value();
}

Result<std::unique_ptr<MutterRemoteDesktopSession>> MutterRemoteDesktopSession::start() {
  if (!QDBusConnection::sessionBus().isConnected()) return Error("No session bus: GNOME's remote desktop is out of reach.");
  std::unique_ptr<MutterRemoteDesktopSession> session(new MutterRemoteDesktopSession());
  VOXLET_TRY_STATUS(session->open());
  return session;
}

MutterRemoteDesktopSession::~MutterRemoteDesktopSession() { close(); }

Status MutterRemoteDesktopSession::open() {
  const QDBusMessage created = call(kPath, kInterface, QStringLiteral("CreateSession"));
  VOXLET_TRY_STATUS(failure(created, "a session"));
  if (created.arguments().isEmpty()) return Error("GNOME's remote desktop answered without a session.");
  path_ = qvariant_cast<QDBusObjectPath>(created.arguments().first()).path();
  auto bus = QDBusConnection::sessionBus();
  // Subscribed before the clipboard is enabled: enabling announces the
  // current owner.
  bus.connect(kService, path_, kSessionInterface, QStringLiteral("SelectionOwnerChanged"), this,
              SLOT(ownerChangedSignal(QVariantMap)));
  bus.connect(kService, path_, kSessionInterface, QStringLiteral("SelectionTransfer"), this,
              SLOT(transferSignal(QString, uint)));
  bus.connect(kService, path_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(closedSignal()));
  open_ = true;
  Status enabled = failure(call(path_, kSessionInterface, QStringLiteral("EnableClipboard"), {QVariantMap()}),
                           "the clipboard");
  Status started = enabled.ok() ? failure(call(path_, kSessionInterface, QStringLiteral("Start")), "to start")
                                : enabled;
  if (!started.ok()) {
    close();
    return started;
  }
  // The compositor makes our keyboard on the first key: a lone Shift, which
  // no application acts on, and the settle time counts from it.
  call(path_, kSessionInterface, QStringLiteral("NotifyKeyboardKeysym"), {kShiftL, true});
  call(path_, kSessionInterface, QStringLiteral("NotifyKeyboardKeysym"), {kShiftL, false});
  keyboardSince_ = std::chrono::steady_clock::now();
  return Status::success();
}

void MutterRemoteDesktopSession::close() {
  if (path_.isEmpty()) return;
  auto bus = QDBusConnection::sessionBus();
  bus.disconnect(kService, path_, kSessionInterface, QStringLiteral("SelectionOwnerChanged"), this,
                 SLOT(ownerChangedSignal(QVariantMap)));
  bus.disconnect(kService, path_, kSessionInterface, QStringLiteral("SelectionTransfer"), this,
                 SLOT(transferSignal(QString, uint)));
  bus.disconnect(kService, path_, kSessionInterface, QStringLiteral("Closed"), this, SLOT(closedSignal()));
  if (open_) {
    auto stop = QDBusMessage::createMethodCall(kService, path_, kSessionInterface, QStringLiteral("Stop"));
    bus.call(stop, QDBus::Block, kCallTimeoutMs);
  }
  open_ = false;
  path_.clear();
}

QDBusMessage MutterRemoteDesktopSession::callSession(const QString& method, const QVariantList& args) {
  QDBusMessage reply = call(path_, kSessionInterface, method, args);
  const QString error = reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : QString();
  if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
      error == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")) {
    open_ = false;
    if (ensureOpen().ok()) reply = call(path_, kSessionInterface, method, args);
  }
  return reply;
}

bool MutterRemoteDesktopSession::fromCurrentSession() const {
  return !calledFromDBus() || message().path() == path_;
}

Status MutterRemoteDesktopSession::ensureOpen() {
  if (open_) return Status::success();
  close();
  log(LogLevel::INFO, LogCategory::App, "Starting a new GNOME remote-desktop session");
  return open();
}

void MutterRemoteDesktopSession::ownerChangedSignal(const QVariantMap& options) {
  if (!fromCurrentSession()) return;
  owner_ = selectionOwnerOf(options);
  if (ownerChanged_) ownerChanged_(owner_);
}

void MutterRemoteDesktopSession::transferSignal(const QString& mimeType, uint serial) {
  if (!fromCurrentSession()) return;
  if (transfer_) transfer_(mimeType.toStdString(), serial);
  else serveTransfer(serial, std::nullopt);
}

void MutterRemoteDesktopSession::closedSignal() {
  if (!fromCurrentSession()) return;
  log(LogLevel::WARN, LogCategory::App, "GNOME ended our remote-desktop session; the next paste starts a new one");
  open_ = false;
  if (!owner_.mimeTypes.empty()) {
    owner_ = {};
    if (ownerChanged_) ownerChanged_(owner_);
  }
}

Status MutterRemoteDesktopSession::setSelection(const std::vector<std::string>& mimeTypes) {
  VOXLET_TRY_STATUS(ensureOpen());
  QVariantMap options;
  if (!mimeTypes.empty()) {
    QStringList list;
    for (const auto& type : mimeTypes) list << QString::fromStdString(type);
    options.insert(QStringLiteral("mime-types"), list);
  }
  return failure(callSession(QStringLiteral("SetSelection"), {options}), "the clipboard write");
}

void MutterRemoteDesktopSession::serveTransfer(uint32_t serial, std::optional<std::string> bytes) {
  const QString path = path_;
  auto written = takeDescriptor(call(path, kSessionInterface, QStringLiteral("SelectionWrite"), {serial}),
                                "a clipboard transfer");
  if (!written.ok()) {
    log(LogLevel::WARN, LogCategory::App, written.error().message);
    return;
  }
  const bool offered = bytes.has_value();
  writeAndCloseDetached(*written, bytes.value_or(std::string()), [path, serial, offered](bool ok) {
    auto message =
        QDBusMessage::createMethodCall(kService, path, kSessionInterface, QStringLiteral("SelectionWriteDone"));
    message.setArguments({serial, offered && ok});
    QDBusConnection::sessionBus().send(message);  // thread-safe; the answer does not matter
  });
}

Result<std::string> MutterRemoteDesktopSession::read(const std::string& mimeType, std::chrono::milliseconds limit) {
  VOXLET_TRY_STATUS(ensureOpen());
  const int fd = VOXLET_TRY(
      takeDescriptor(callSession(QStringLiteral("SelectionRead"), {QString::fromStdString(mimeType)}),
                     "a clipboard read"));
  // The writer may be this process (another session of ours): its transfer
  // request needs the event loop.
  auto bytes = readToEndAndClose(fd, std::chrono::steady_clock::now() + limit,
                                 [](int, std::chrono::milliseconds) {
                                   runEventsFor(5ms);
                                   return true;
                                 });
  if (!bytes) return Error("The clipboard read of " + mimeType + " did not finish.");
  return std::move(*bytes);
}

Status MutterRemoteDesktopSession::key(uint32_t keysym, bool pressed) {
  VOXLET_TRY_STATUS(ensureOpen());
  const auto age = std::chrono::steady_clock::now() - keyboardSince_;
  if (age < kSettleTime) std::this_thread::sleep_for(kSettleTime - age);
  return failure(callSession(QStringLiteral("NotifyKeyboardKeysym"), {keysym, pressed}), "a key");
}

}  // namespace voxlet
