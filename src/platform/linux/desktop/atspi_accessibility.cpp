#include "platform/linux/desktop/atspi_accessibility.h"

#include <atspi/atspi.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <cstring>
#include <map>

#include <unistd.h>

#include "platform/desktop/character_offsets.h"
#include "platform/desktop/text_replacement.h"
#include "platform/graphemes.h"
#include "platform/log.h"

namespace voxlet {

namespace {

// An AT-SPI call that fails within this time is reported as failed instead of
// hanging the main thread on an application that stopped answering.
constexpr int kCallTimeoutMs = 1500;
constexpr int kMaxNodesSearched = 5000;

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

// Takes ownership of a GError and turns it into our error.
Error takeError(GError* error, const char* fallback) {
  if (!error) return Error(fallback);
  Error result(error->message ? error->message : fallback, error->code);
  g_error_free(error);
  return result;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
  GRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
  return states && atspi_state_set_contains(states.get(), state);
}

// Depth-first search for the first element with `state`.
GRef<AtspiAccessible> findWithState(AtspiAccessible* root, AtspiStateType state, int& budget) {
  if (--budget < 0) return nullptr;
  if (hasState(root, state)) return GRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(root)));
  GError* error = nullptr;
  const gint children = atspi_accessible_get_child_count(root, &error);
  if (error) {
    g_error_free(error);
    return nullptr;
  }
  for (gint i = 0; i < children && budget >= 0; ++i) {
    GRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (!child) continue;
    if (auto found = findWithState(child.get(), state, budget)) return found;
  }
  return nullptr;
}

class AtspiElement final : public AccessibleElement {
 public:
  explicit AtspiElement(GRef<AtspiAccessible> accessible) : accessible_(std::move(accessible)) {}

  std::string role() const override {
    gchar* name = atspi_accessible_get_role_name(accessible_.get(), nullptr);
    if (!name) return {};
    std::string role(name);
    g_free(name);
    return role;
  }

  bool isEditable() const override { return hasState(accessible_.get(), ATSPI_STATE_EDITABLE); }

  // NOTE: AT-SPI has no "protected" state; its SENSITIVE state only says the
  // element takes input, which every text field does. GTK, Qt
  // (QLineEdit in a password echo mode), Firefox and Chromium all give a
  // password field this role. An element that does not say (the call failed)
  // counts as hiding its text.
  bool hidesItsText() const override {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible_.get(), &error);
    if (error) {
      g_error_free(error);
      return true;
    }
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  // An object on the accessibility bus is named by its application's bus
  // name and its own path.
  std::optional<bool> isSameElement(const AccessibleElement& other) const override {
    const auto* theirs = dynamic_cast<const AtspiElement*>(&other);
    if (!theirs) return std::nullopt;
    const AtspiObject& a = accessible_.get()->parent;
    const AtspiObject& b = theirs->accessible_.get()->parent;
    if (!a.app || !b.app || !a.app->bus_name || !b.app->bus_name || !a.path || !b.path) return std::nullopt;
    return std::strcmp(a.app->bus_name, b.app->bus_name) == 0 && std::strcmp(a.path, b.path) == 0;
  }

  Result<std::string> text() const override { return textBetween(0, -1); }

  Result<TextRange> selectedTextRange() const override {
    auto content = VOXLET_TRY(text());
    auto range = VOXLET_TRY(characterSelection());
    const auto unit = offsetUnit(content);
    const auto start = character_offsets::offsetToGrapheme(content, range.first, unit);
    const auto end = character_offsets::offsetToGrapheme(content, range.second, unit);
    return TextRange{start, std::max<std::int64_t>(0, end - start)};
  }

  Result<std::string> selectedText() const override {
    auto content = VOXLET_TRY(text());
    auto range = VOXLET_TRY(selectedTextRange());
    return graphemes::substr(content, static_cast<size_t>(range.location), static_cast<size_t>(range.length));
  }

  Status setSelectedTextRange(TextRange range) override {
    GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible_.get()));
    if (!text) return Error("The element has no text.");
    auto content = VOXLET_TRY(this->text());
    const auto unit = offsetUnit(content);
    const gint start = static_cast<gint>(character_offsets::graphemeToOffset(content, range.location, unit));
    const gint end =
        static_cast<gint>(character_offsets::graphemeToOffset(content, range.location + range.length, unit));
    GError* error = nullptr;
    gboolean ok = FALSE;
    if (start == end) {
      const gint selections = atspi_text_get_n_selections(text.get(), nullptr);
      if (selections > 0) atspi_text_remove_selection(text.get(), 0, nullptr);
      ok = atspi_text_set_caret_offset(text.get(), start, &error);
    } else if (atspi_text_get_n_selections(text.get(), nullptr) > 0) {
      ok = atspi_text_set_selection(text.get(), 0, start, end, &error);
    } else {
      ok = atspi_text_add_selection(text.get(), start, end, &error);
    }
    if (error || !ok) return takeError(error, "The element refused the selection.");
    return Status::success();
  }

  Status setSelectedText(const std::string& replacement) override {
    GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible_.get()));
    if (!editable) return Error("The element's text cannot be edited.");
    auto [start, end] = VOXLET_TRY(characterSelection());
    TextEdits edits;
    edits.read = [this](std::int64_t from, std::int64_t to) {
      return textBetween(static_cast<gint>(from), static_cast<gint>(to));
    };
    edits.insert = [&](std::int64_t at, const std::string& text) -> Status {
      GError* error = nullptr;
      if (!atspi_editable_text_insert_text(editable.get(), static_cast<gint>(at), text.c_str(),
                                           static_cast<gint>(text.size()), &error) ||
          error)
        return takeError(error, "The text cannot be inserted.");
      return Status::success();
    };
    edits.remove = [&](std::int64_t from, std::int64_t to) -> Status {
      GError* error = nullptr;
      if (!atspi_editable_text_delete_text(editable.get(), static_cast<gint>(from), static_cast<gint>(to), &error) ||
          error)
        return takeError(error, "The selected text cannot be deleted.");
      return Status::success();
    };
    VOXLET_TRY_STATUS(replaceTextRange(edits, start, end, replacement));
    // The caret goes after the new text, where typing would have left it,
    // counted in the unit the field's text now tells.
    if (GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible_.get())); text) {
      const auto content = this->text();
      const auto unit = content.ok() ? offsetUnit(*content) : character_offsets::OffsetUnit::CodePoint;
      const auto inserted = character_offsets::unitsBefore(replacement, replacement.size(), unit);
      atspi_text_set_caret_offset(text.get(), start + static_cast<gint>(inserted), nullptr);
    }
    return Status::success();
  }

 private:
  // The text of [start, end) in the element's offsets; end -1: to its end.
  Result<std::string> textBetween(gint start, gint end) const {
    GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible_.get()));
    if (!text) return Error("The element has no text.");
    GError* error = nullptr;
    gchar* content = atspi_text_get_text(text.get(), start, end, &error);
    if (error || !content) {
      g_free(content);
      return takeError(error, "The element's text cannot be read.");
    }
    std::string result(content);
    g_free(content);
    return result;
  }

  // NOTE: AT-SPI offsets count characters, but Qt's bridge counts UTF-16
  // units. The two differ only with characters beyond the Basic Multilingual
  // Plane; then the element's own character count tells which one it uses.
  character_offsets::OffsetUnit offsetUnit(const std::string& content) const {
    using character_offsets::OffsetUnit;
    GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible_.get()));
    if (!text) return OffsetUnit::CodePoint;
    const auto codePoints = character_offsets::unitsBefore(content, content.size(), OffsetUnit::CodePoint);
    const auto utf16 = character_offsets::unitsBefore(content, content.size(), OffsetUnit::Utf16);
    if (codePoints == utf16) return OffsetUnit::CodePoint;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text.get(), &error);
    if (error) {
      g_error_free(error);
      return OffsetUnit::CodePoint;
    }
    return count == utf16 ? OffsetUnit::Utf16 : OffsetUnit::CodePoint;
  }

  // The selection (or the caret as an empty range) in the element's offsets.
  Result<std::pair<gint, gint>> characterSelection() const {
    GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible_.get()));
    if (!text) return Error("The element has no text.");
    GError* error = nullptr;
    const gint selections = atspi_text_get_n_selections(text.get(), &error);
    if (error) return takeError(error, "The selection cannot be read.");
    if (selections > 0) {
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
      if (error || !range) {
        if (range) g_free(range);
        return takeError(error, "The selection cannot be read.");
      }
      std::pair<gint, gint> result{std::min(range->start_offset, range->end_offset),
                                   std::max(range->start_offset, range->end_offset)};
      g_free(range);
      return result;
    }
    const gint caret = atspi_text_get_caret_offset(text.get(), &error);
    if (error || caret < 0) return takeError(error, "The caret cannot be read.");
    return std::pair<gint, gint>{caret, caret};
  }

  GRef<AtspiAccessible> accessible_;
};

}  // namespace

struct AtspiAccessibility::Impl {
  const Workspace* workspace = nullptr;
  AtspiEventListener* listener = nullptr;
  std::shared_ptr<std::map<int, std::function<void()>>> observers = std::make_shared<std::map<int, std::function<void()>>>();
  int nextObserver = 0;

  ~Impl() {
    if (listener) {
      atspi_event_listener_deregister(listener, "object:text-selection-changed", nullptr);
      g_object_unref(listener);
    }
  }

  // The application that owns the active window. Our own process is never
  // asked: Qt answers for it on the GUI thread, which may be the one waiting
  // here, and each question would then wait out the whole call timeout.
  GRef<AtspiAccessible> focusedApp() const {
    const auto ownPid = static_cast<std::int64_t>(::getpid());
    std::int64_t pid = 0;
    if (workspace) {
      if (auto app = workspace->frontmostApplication()) pid = app->processIdentifier;
    }
    if (pid == ownPid) return nullptr;
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    const gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (gint i = 0; i < count; ++i) {
      GRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
      if (!app) continue;
      // The bus daemon tells the process, not the application.
      GError* error = nullptr;
      const auto appPid = static_cast<std::int64_t>(atspi_accessible_get_process_id(app.get(), &error));
      if (error) {
        g_error_free(error);
        continue;
      }
      if (appPid == ownPid) continue;
      if (pid > 0) {
        if (appPid == pid) return app;
        continue;
      }
      // No pid to go by: the application with an active top-level window.
      const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
      for (gint w = 0; w < windows; ++w) {
        GRef<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
        if (window && hasState(window.get(), ATSPI_STATE_ACTIVE)) return app;
      }
    }
    return nullptr;
  }
};

Result<std::unique_ptr<AtspiAccessibility>> AtspiAccessibility::create(const Workspace* workspace) {
  const int status = atspi_init();
  if (status != 0 && status != 1) return Error("The accessibility bus cannot be reached.", status);
  atspi_set_timeout(kCallTimeoutMs, -1);
  auto impl = std::make_unique<Impl>();
  impl->workspace = workspace;
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(impl)));
}

AtspiAccessibility::AtspiAccessibility(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isProcessTrusted() const {
  QDBusInterface bus(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                     QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
  if (!bus.isValid()) return false;
  QDBusReply<QDBusVariant> reply =
      bus.call(QStringLiteral("Get"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"));
  return reply.isValid() && reply.value().variant().toBool();
}

Result<AccessibleApplication> AtspiAccessibility::focusedApplication() const {
  if (!isProcessTrusted()) return Error("Accessibility is switched off.");
  auto app = impl_->focusedApp();
  if (!app) return Error("No application has the focus.");
  AccessibleApplication result;
  if (gchar* name = atspi_accessible_get_name(app.get(), nullptr)) {
    result.name = name;
    g_free(name);
  }
  result.processIdentifier = atspi_accessible_get_process_id(app.get(), nullptr);
  return result;
}

Result<std::shared_ptr<AccessibleElement>> AtspiAccessibility::focusedElement() const {
  if (!isProcessTrusted()) return Error("Accessibility is switched off.");
  auto app = impl_->focusedApp();
  if (!app) return Error("No application has the focus.");
  // NOTE: cached states can trail the application; read them fresh.
  atspi_accessible_clear_cache(app.get());
  int budget = kMaxNodesSearched;
  auto focused = findWithState(app.get(), ATSPI_STATE_FOCUSED, budget);
  if (!focused) return Error("No element has the focus.");
  return std::shared_ptr<AccessibleElement>(std::make_shared<AtspiElement>(std::move(focused)));
}

Subscription AtspiAccessibility::observeSelectionChanges(std::function<void()> onChange) {
  if (!impl_->listener) {
    impl_->listener = atspi_event_listener_new(
        [](AtspiEvent* event, void* data) {
          auto* observers = static_cast<std::map<int, std::function<void()>>*>(data);
          const auto snapshot = *observers;
          for (const auto& [id, fn] : snapshot) fn();
          g_boxed_free(ATSPI_TYPE_EVENT, event);
        },
        impl_->observers.get(), nullptr);
    if (!atspi_event_listener_register(impl_->listener, "object:text-selection-changed", nullptr)) {
      log(LogLevel::WARN, LogCategory::App, "Cannot listen for selection changes on the accessibility bus");
    }
  }
  const int id = impl_->nextObserver++;
  (*impl_->observers)[id] = std::move(onChange);
  std::weak_ptr<std::map<int, std::function<void()>>> weak = impl_->observers;
  return Subscription([weak, id] {
    if (auto observers = weak.lock()) observers->erase(id);
  });
}

}  // namespace voxlet
