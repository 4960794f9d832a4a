#include "context/context_detection_service.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/web_sites.h"

namespace voxlet {

namespace {

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return haystack.find(word) != std::string_view::npos; });
}

// NOTE: the keyword rules were made for reverse-DNS bundle ids. Linux
// application ids are bare WM_CLASS names, and common ones carry none of the
// keywords ("code", "konsole", "chromium"); these whole ids are tested as the
// word they stand for. Ids that already hold a keyword need no entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kLinuxIdStandIns{{
    {"code", "vscode"},        {"code-oss", "vscode"},    {"codium", "vscode"},
    {"konsole", "terminal"},   {"xterm", "terminal"},     {"uxterm", "terminal"},
    {"foot", "terminal"},      {"footclient", "terminal"}, {"wezterm", "terminal"},
    {"org.wezfurlong.wezterm", "terminal"}, {"tilix", "terminal"}, {"terminator", "terminal"},
    {"thunderbird", "mail"},   {"evolution", "mail"},     {"geary", "mail"},
    {"signal", "messages"},    {"element", "messages"},   {"joplin", "notes"},
    {"chromium", "chrome"},    {"chromium-browser", "chrome"}, {"vivaldi-stable", "chrome"},
}};

// The lower-cased id the keyword rules look at.
std::string ruleId(std::string_view bundleId) {
  std::string id = lowercased(bundleId);
  for (const auto& [linuxId, standIn] : kLinuxIdStandIns) {
    if (id == linuxId) return std::string(standIn);
  }
  return id;
}

// The sites are the prompt store's keys (core/web_sites.h), so the two cannot drift.
constexpr std::array<ContextDetectionService::SiteKeyword, 17> kSiteKeywords{{
    {"gmail", sites::gmail},
    {sites::outlook, sites::outlook},
    {"outlook.office", sites::outlookOffice},
    {"mail.google", sites::googleMail},
    {"slack", sites::slack},
    {"discord", sites::discord},
    {"teams", sites::teams},
    {"twitter", sites::twitter},
    {sites::x, sites::x},
    {"linkedin", sites::linkedin},
    {"facebook", sites::facebook},
    {"google docs", sites::googleDocs},
    {"notion", sites::notion},
    {"figma", sites::figma},
    {"github", sites::github},
    {"gitlab", sites::gitlab},
    {"stackoverflow", sites::stackOverflow},
}};

}  // namespace

std::span<const ContextDetectionService::SiteKeyword> ContextDetectionService::siteKeywords() {
  return kSiteKeywords;
}

bool ContextDetectionService::isBrowser(std::string_view bundleId) {
  return containsAny(ruleId(bundleId), {"safari", "chrome", "firefox", "brave", "arc", "edge"});
}

AppContext ContextDetectionService::classify(std::string_view bundleId, std::string_view appName,
                                             std::string_view windowTitle) {
  const std::string id = ruleId(bundleId);
  const std::string name = lowercased(appName);
  const std::string title = lowercased(windowTitle);

  if (containsAny(id, {"vscode", "visual-studio", "xcode", "sublime", "atom", "jetbrains", "intellij",
                       "android-studio", "cursor", "zed", "terminal", "iterm", "warp", "alacritty", "kitty",
                       "hyper"}))
    return AppContext::code;
  if (containsAny(name, {"terminal"})) return AppContext::code;
  if (containsAny(id, {"mail", "outlook", "spark", "airmail", "superhuman"})) return AppContext::email;
  if (containsAny(id, {"slack", "discord", "telegram", "whatsapp", "messages", "skype", "teams", "zoom"}))
    return AppContext::chat;
  if (containsAny(id, {"notes", "notion", "obsidian", "bear", "evernote", "craft", "ulysses", "drafts"}))
    return AppContext::notes;
  // Only a browser is classified by what its window shows.
  if (!isBrowser(bundleId)) return AppContext::general;
  if (containsAny(title, {"gmail", "outlook", "mail", "inbox", "compose"})) return AppContext::email;
  if (containsAny(title, {"slack", "discord", "messenger", "whatsapp", "telegram", "teams"})) return AppContext::chat;
  if (containsAny(title, {"twitter", "x.com", "facebook", "linkedin", "instagram", "reddit", "threads", "mastodon",
                          "bluesky"}))
    return AppContext::social;
  if (containsAny(title, {"docs.google"})) return AppContext::notes;
  if (containsAny(title, {"google", "search", "bing", "duckduckgo"})) return AppContext::search;
  if (containsAny(title, {"github", "gitlab", "stackoverflow", "codepen", "replit", "codesandbox"}))
    return AppContext::code;
  if (containsAny(title, {"notion", "document"})) return AppContext::notes;
  return AppContext::general;
}

std::optional<std::string> ContextDetectionService::site(std::string_view windowTitle) {
  const std::string title = lowercased(windowTitle);
  for (const auto& row : kSiteKeywords) {
    if (title.find(row.keyword) != std::string::npos) return std::string(row.site);
  }
  return std::nullopt;
}

bool ContextDetectionService::prefersPlainText(AppContext context, std::optional<std::string_view> bundleId) {
  switch (context) {
    case AppContext::email:
    case AppContext::chat:
    case AppContext::notes:
    case AppContext::social:
      return false;
    case AppContext::code:
      return true;
    case AppContext::search:
    case AppContext::general:
      break;
  }
  if (!bundleId || bundleId->empty()) return true;
  // A wider net than the browser test: any browser-like application takes rich text.
  return !containsAny(ruleId(*bundleId),
                      {"safari", "chrome", "firefox", "brave", "arc", "edge", "opera", "browser"});
}

std::optional<ContextDetectionService::Frontmost> ContextDetectionService::readFrontmost() const {
  const auto app = workspace_.frontmostApplication();
  if (!app) return std::nullopt;
  return Frontmost{app->bundleIdentifier, app->localizedName, workspace_.frontmostWindowTitle().value_or("")};
}

AppContext ContextDetectionService::frontmostAppContext() const {
  const auto app = readFrontmost();
  if (!app) return AppContext::general;
  return classify(app->bundleId, app->name, app->title);
}

std::pair<AppContext, std::string> ContextDetectionService::detectFrontmostApp() const {
  const auto app = readFrontmost();
  if (!app) return {AppContext::general, "Unknown"};
  const AppContext context = classify(app->bundleId, app->name, app->title);
  if (isBrowser(app->bundleId) && !app->title.empty()) return {context, app->name + ": " + app->title};
  return {context, app->name};
}

std::pair<std::optional<std::string>, std::optional<std::string>> ContextDetectionService::frontmostBundleIdAndSite() {
  const auto app = readFrontmost();
  if (!app || app->bundleId.empty()) return {std::nullopt, std::nullopt};
  std::optional<std::string> tabSite;
  if (isBrowser(app->bundleId)) tabSite = site(app->title);
  return {app->bundleId, tabSite};
}

bool ContextDetectionService::prefersPlainText(AppContext context) const {
  if (context != AppContext::search && context != AppContext::general) return prefersPlainText(context, std::nullopt);
  const auto app = workspace_.frontmostApplication();
  if (!app) return true;
  return prefersPlainText(context, std::optional<std::string_view>(app->bundleIdentifier));
}

bool ContextDetectionService::prefersPlainTextFor(const std::optional<RunningApplication>& app) const {
  if (!app) return prefersPlainText(AppContext::general, std::nullopt);
  const AppContext context =
      classify(app->bundleIdentifier, app->localizedName, workspace_.frontmostWindowTitle().value_or(""));
  return prefersPlainText(context, std::optional<std::string_view>(app->bundleIdentifier));
}

}  // namespace voxlet
