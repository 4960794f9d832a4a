#include "platform/linux/desktop/atspi_workspace.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/log.h"

namespace voxlet {

namespace {

// One application that stopped answering holds up a walk this long, and
// nothing else waits on it.
constexpr int kCallTimeoutMs = 300;
// An answer older than this starts a walk in the background when it is read.
constexpr std::chrono::milliseconds kFreshFor{1000};
// Walks start at least this far apart, and the events that ask for one in
// between share the next: a flood of deactivations then costs at most five
// walks a second. Activations are read from their events, never from a walk,
// so the answer a user sees is not late for it.
constexpr std::chrono::milliseconds kWalkSpacing{200};
// The windows of one application asked for their state in a walk. A real
// application has a few top-level windows, a busy one a few dozen; one
// that lists thousands would make every walk that much work on the GUI
// thread, and its windows beyond these count as inactive (its activations
// are still seen from their events).
constexpr size_t kMaxWindowsPerApplication = 64;

const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kRegistryPath = QStringLiteral("/org/a11y/atspi/registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kWindowEvents = QStringLiteral("org.a11y.atspi.Event.Window");
const QString kObjectEvents = QStringLiteral("org.a11y.atspi.Event.Object");
constexpr quint32 kStateActive = 1;  // bit of the first state word

struct Reference {
  QString bus;
  QString path;
};

// An a(so) answer: references to accessible objects, the first `most` of them.
std::vector<Reference> readReferences(const QDBusMessage& reply, size_t most = SIZE_MAX) {
  std::vector<Reference> references;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return references;
  const QVariant first = reply.arguments().front();
  if (!first.canConvert<QDBusArgument>()) return references;
  const auto argument = first.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("a(so)")) return references;
  argument.beginArray();
  while (!argument.atEnd() && references.size() < most) {
    Reference reference;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> reference.bus >> path;
    argument.endStructure();
    reference.path = path.path();
    references.push_back(std::move(reference));
  }
  argument.endArray();
  return references;
}

// A GetState answer (au) that holds ACTIVE.
bool holdsActive(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  const QVariant first = reply.arguments().front();
  if (!first.canConvert<QDBusArgument>()) return false;
  const auto argument = first.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("au")) return false;
  std::vector<quint32> words;
  argument.beginArray();
  while (!argument.atEnd()) {
    quint32 word = 0;
    argument >> word;
    words.push_back(word);
  }
  argument.endArray();
  return !words.empty() && (words.front() & (1u << kStateActive)) != 0;
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

RunningApplication applicationNamed(const QString& name, std::int64_t pid) {
  const std::string text = name.toStdString();
  return RunningApplication{lowerCased(text), text, pid};
}

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What the workspace knows, kept fresh on the GUI thread's event loop.
class AtspiFrontmostWatch final : public QObject {
  Q_OBJECT

 public:
  explicit AtspiFrontmostWatch(AtspiWorkspace& owner)
      : owner_(owner),
        ownPid_(static_cast<std::int64_t>(::getpid())),
        connectionName_(QStringLiteral("voxlet-atspi-workspace-%1").arg(reinterpret_cast<quintptr>(this))) {
    walkTimer_.setSingleShot(true);
    connect(&walkTimer_, &QTimer::timeout, this, [this] { walk(); });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      self_ = applicationNamed(QGuiApplication::applicationDisplayName(), ownPid_);
      connect(app, &QGuiApplication::applicationStateChanged, this, [this] { publish(); });
    }
    // The accessibility bus's address comes from its launcher on the session bus.
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                  QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    watch(QDBusConnection::sessionBus().asyncCall(message, kCallTimeoutMs * 10), [this](const QDBusMessage& reply) {
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        log(LogLevel::WARN, LogCategory::App, "The accessibility bus cannot be reached: " + reply.errorMessage().toStdString());
        return;
      }
      attach(reply.arguments().front().toString());
    });
  }

  ~AtspiFrontmostWatch() override {
    // Nothing of ours may be reached once the connection goes: Qt's D-Bus
    // thread delivers replies to the watchers and signals to the hooks, so
    // both go first, then the connection (its last reference with it).
    walkTimer_.stop();
    for (auto* watcher : findChildren<QDBusPendingCallWatcher*>(Qt::FindDirectChildrenOnly)) delete watcher;
    if (!bus_) return;
    for (const Hook& hook : hooks()) bus_->disconnect(hook.service, hook.path, hook.interface, hook.name, this, hook.slot);
    bus_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
  }

  size_t cachedApplications() const {
    std::set<QString> names;
    for (const auto& [name, pid] : pids_) names.insert(name);
    for (const auto& [name, text] : names_) names.insert(name);
    return names.size();
  }

  std::optional<RunningApplication> read() {
    if (bus_ready_.load() && steadyMillis() - lastWalk_.load() > kFreshFor.count() && !walkAsked_.exchange(true)) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            walkAsked_ = false;
            walk();
          },
          Qt::QueuedConnection);
    }
    std::lock_guard lock(mutex_);
    return published_;
  }

 public Q_SLOTS:
  void windowActivated(const QDBusMessage& message) { activated(message.service()); }
  void windowDeactivated(const QDBusMessage&) { walk(); }
  void stateChanged(const QDBusMessage& message) {
    const auto args = message.arguments();
    if (args.size() < 2 || args[0].toString() != QLatin1String("active")) return;
    if (args[1].toInt() == 1) activated(message.service());
    else walk();
  }
  void childrenChanged(const QDBusMessage& message) {
    if (message.path() == kRootPath) walk();
  }
  // What the bus says of a connection that has gone: unique names are never
  // given again, so what was kept of it would only grow the caches.
  void nameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
    if (!newOwner.isEmpty() || !name.startsWith(QLatin1Char(':'))) return;
    pids_.erase(name);
    names_.erase(name);
  }

 private:
  struct Walk {
    std::vector<Reference> apps;
    std::vector<char> active;
    size_t pending = 0;
  };

  // The bus signals we listen to, as connected and as let go of.
  struct Hook {
    QString service, path, interface, name;
    const char* slot;
  };
  static const std::vector<Hook>& hooks() {
    static const std::vector<Hook> all = {
        {QString(), QString(), kWindowEvents, QStringLiteral("Activate"), SLOT(windowActivated(QDBusMessage))},
        {QString(), QString(), kWindowEvents, QStringLiteral("Deactivate"), SLOT(windowDeactivated(QDBusMessage))},
        {QString(), QString(), kObjectEvents, QStringLiteral("StateChanged"), SLOT(stateChanged(QDBusMessage))},
        {QString(), kRootPath, kObjectEvents, QStringLiteral("ChildrenChanged"), SLOT(childrenChanged(QDBusMessage))},
        {QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"),
         SLOT(nameOwnerChanged(QString, QString, QString))},
    };
    return all;
  }

  template <typename F>
  void watch(const QDBusPendingCall& call, F onReply) {
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, onReply = std::move(onReply)] {
      watcher->deleteLater();
      onReply(watcher->reply());
    });
  }

  template <typename F>
  void ask(const QString& service, const QString& path, const QString& interface, const QString& method,
           const QVariantList& args, F onReply) {
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    watch(bus_->asyncCall(message, kCallTimeoutMs), std::move(onReply));
  }

  void attach(const QString& address) {
    auto bus = QDBusConnection::connectToBus(address, connectionName_);
    if (!bus.isConnected()) {
      log(LogLevel::WARN, LogCategory::App, "The accessibility bus cannot be reached: " + bus.lastError().message().toStdString());
      QDBusConnection::disconnectFromBus(connectionName_);
      return;
    }
    bus_ = std::make_unique<QDBusConnection>(bus);
    for (const Hook& hook : hooks()) bus_->connect(hook.service, hook.path, hook.interface, hook.name, this, hook.slot);
    // Applications send only the events some listener asked the registry for.
    for (const char* event : {"window:activate", "window:deactivate", "object:state-changed:active"})
      ask(kRegistry, kRegistryPath, QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"),
          {QString::fromLatin1(event)}, [](const QDBusMessage&) {});
    bus_ready_ = true;
    walk();
  }

  // The process behind a bus name, from the bus itself (never from the
  // application); 0 when the bus does not know it.
  template <typename F>
  void pidOf(const QString& name, F then) {
    if (auto it = pids_.find(name); it != pids_.end()) return then(it->second);
    ask(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {name},
        [this, name, then = std::move(then)](const QDBusMessage& reply) {
          std::int64_t pid = 0;
          if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            pid = reply.arguments().front().toLongLong();
          if (pid > 0) pids_[name] = pid;
          then(pid);
        });
  }

  bool isOurs(std::int64_t pid) const { return pid <= 0 || pid == ownPid_; }

  void activated(const QString& name) {
    if (!bus_ || name.isEmpty()) return;
    const int generation = ++generation_;
    pidOf(name, [this, name, generation](std::int64_t pid) {
      if (isOurs(pid) || generation != generation_) return;
      lastActivated_ = name;
      adopt(name, pid, generation);
    });
  }

  // Makes `name` the other application in front, once its name is known.
  void adopt(const QString& bus, std::int64_t pid, int generation) {
    if (auto it = names_.find(bus); it != names_.end()) {
      other_ = applicationNamed(it->second, pid);
      otherBus_ = bus;
      return publish();
    }
    ask(bus, kRootPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        {kAccessible, QStringLiteral("Name")}, [this, bus, pid, generation](const QDBusMessage& reply) {
          if (generation != generation_) return;
          QString name;
          // Only an answer is kept: a call that timed out may have done so
          // after the application left, and nothing would forget it then.
          if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            name = reply.arguments().front().value<QDBusVariant>().variant().toString();
            names_[bus] = name;
          }
          other_ = applicationNamed(name, pid);
          otherBus_ = bus;
          publish();
        });
  }

  void walk() {
    if (!bus_) return;
    if (walking_) {
      walkAgain_ = true;
      return;
    }
    if (walkTimer_.isActive()) return;  // the next walk is due already
    const std::int64_t wait = walkStarted_ + kWalkSpacing.count() - steadyMillis();
    if (walkStarted_ != 0 && wait > 0) {
      walkTimer_.start(static_cast<int>(wait));
      return;
    }
    walking_ = true;
    walkAgain_ = false;
    walkStarted_ = steadyMillis();
    lastWalk_ = walkStarted_;
    const int generation = generation_;
    ask(kRegistry, kRootPath, kAccessible, QStringLiteral("GetChildren"), {},
        [this, generation](const QDBusMessage& reply) {
          if (reply.type() != QDBusMessage::ReplyMessage) {
            // The registry did not answer: what we knew stays.
            walking_ = false;
            if (walkAgain_) walk();
            return;
          }
          auto state = std::make_shared<Walk>();
          state->apps = readReferences(reply);
          state->active.assign(state->apps.size(), 0);
          state->pending = state->apps.size();
          if (state->apps.empty()) return finishWalk(*state, generation);
          for (size_t i = 0; i < state->apps.size(); ++i) visit(state, i, generation);
        });
  }

  void visit(const std::shared_ptr<Walk>& state, size_t index, int generation) {
    const Reference app = state->apps[index];
    auto done = [this, state, generation] {
      if (--state->pending == 0) finishWalk(*state, generation);
    };
    pidOf(app.bus, [this, state, index, app, done](std::int64_t pid) {
      if (isOurs(pid)) return done();
      ask(app.bus, app.path, kAccessible, QStringLiteral("GetChildren"), {},
          [this, state, index, app, done](const QDBusMessage& reply) {
            std::vector<Reference> windows = readReferences(reply, kMaxWindowsPerApplication);
            // Only the application's own objects: a reference elsewhere could be anyone, us included.
            std::erase_if(windows, [&](const Reference& w) { return w.bus != app.bus; });
            if (windows.empty()) return done();
            auto left = std::make_shared<size_t>(windows.size());
            for (const auto& window : windows) {
              ask(window.bus, window.path, kAccessible, QStringLiteral("GetState"), {},
                  [state, index, left, done](const QDBusMessage& answer) {
                    if (holdsActive(answer)) state->active[index] = 1;
                    if (--*left == 0) done();
                  });
            }
          });
    });
  }

  void finishWalk(const Walk& state, int generation) {
    walking_ = false;
    lastWalk_ = steadyMillis();
    // An activation seen during the walk is newer than what the walk read.
    if (generation == generation_) {
      std::optional<size_t> chosen;
      for (size_t i = 0; i < state.apps.size(); ++i) {
        if (!state.active[i]) continue;
        if (!chosen || state.apps[i].bus == lastActivated_) chosen = i;
      }
      if (chosen) {
        const QString bus = state.apps[*chosen].bus;
        adopt(bus, pids_[bus], generation);
      } else if (!selfActive()) {
        // While one of our windows is in front, the application the user
        // came from stays the one behind it.
        other_.reset();
        otherBus_.clear();
        publish();
      }
    }
    if (walkAgain_) walk();
  }

  bool selfActive() const {
    return self_ && QGuiApplication::applicationState() == Qt::ApplicationActive;
  }

  void publish() {
    const std::optional<RunningApplication> now = selfActive() ? self_ : other_;
    {
      std::lock_guard lock(mutex_);
      if (published_ == now) return;
      published_ = now;
    }
    owner_.didActivateApplication.notify(now);
  }

  AtspiWorkspace& owner_;
  const std::int64_t ownPid_;
  const QString connectionName_;
  std::optional<RunningApplication> self_;
  std::unique_ptr<QDBusConnection> bus_;
  std::atomic<bool> bus_ready_{false};
  std::map<QString, std::int64_t> pids_;
  std::map<QString, QString> names_;
  std::optional<RunningApplication> other_;
  QString otherBus_;
  QString lastActivated_;
  int generation_ = 0;
  bool walking_ = false;
  bool walkAgain_ = false;
  std::atomic<std::int64_t> lastWalk_{0};
  std::atomic<bool> walkAsked_{false};
  std::int64_t walkStarted_ = 0;  // steady milliseconds; 0 before the first walk
  QTimer walkTimer_;              // the walk that waits out kWalkSpacing

  mutable std::mutex mutex_;
  std::optional<RunningApplication> published_;  // guarded by mutex_
};

Result<std::unique_ptr<AtspiWorkspace>> AtspiWorkspace::create() {
  if (!QCoreApplication::instance() || !QDBusConnection::sessionBus().isConnected())
    return Error("The accessibility bus cannot be reached.");
  return std::unique_ptr<AtspiWorkspace>(new AtspiWorkspace());
}

AtspiWorkspace::AtspiWorkspace() : impl_(std::make_unique<AtspiFrontmostWatch>(*this)) {}

AtspiWorkspace::~AtspiWorkspace() = default;

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() const { return impl_->read(); }

size_t AtspiWorkspace::cachedApplications() const { return impl_->cachedApplications(); }

}  // namespace voxlet

#include "atspi_workspace.moc"
