#pragma once
// ContextDetectionService: names the category of the frontmost application
// (and, for a web browser, the site of its front tab) by fixed keyword rules
// over its application id, its name and its focused window's title, all read
// through the Workspace. The rules are plain substring tests on lower-cased
// text, exposed as static functions so they test without a desktop.
//
// The site texts are the host names under which the prompt store keys its
// per-website prompts (core/web_sites.h).
//
// Threading: any thread, as the Workspace's queries. Keeps no state of its
// own; borrows the Workspace, which must outlive it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "context/app_context.h"
#include "platform/desktop/workspace.h"
#include "text/frontmost_context.h"

namespace voxlet {

class ContextDetectionService final : public FrontmostContext {
 public:
  struct SiteKeyword {
    std::string_view keyword;  // looked for in the lower-cased window title
    std::string_view site;     // host name, as the prompt store keys it
  };

  explicit ContextDetectionService(const Workspace& workspace) : workspace_(workspace) {}

  // The category of the frontmost application; general when there is none.
  AppContext frontmostAppContext() const;

  // Category and a display label ("Firefox: Inbox — Gmail" for a browser
  // with a title); (general, "Unknown") when nothing is frontmost.
  std::pair<AppContext, std::string> detectFrontmostApp() const;

  // The application id (unchanged) and, for a browser, its tab's site.
  std::pair<std::optional<std::string>, std::optional<std::string>> frontmostBundleIdAndSite() override;

  // True when the frontmost application should receive plain text.
  bool prefersPlainText(AppContext context) const;
  // The same for `app`, read from the Workspace before by a caller that
  // shares one read among several steps (only its window title is read here).
  bool prefersPlainTextFor(const std::optional<RunningApplication>& app) const;

  // --- The rules ---
  static bool isBrowser(std::string_view bundleId);
  static AppContext classify(std::string_view bundleId, std::string_view appName, std::string_view windowTitle);
  static std::optional<std::string> site(std::string_view windowTitle);
  // The plain-text rule for a known application id (empty: none).
  static bool prefersPlainText(AppContext context, std::optional<std::string_view> bundleId);
  // The 17 (keyword, site) rows, first match wins.
  static std::span<const SiteKeyword> siteKeywords();

 private:
  struct Frontmost {
    std::string bundleId;
    std::string name;
    std::string title;
  };
  std::optional<Frontmost> readFrontmost() const;

  const Workspace& workspace_;
};

}  // namespace voxlet
