#include "context/context_detection_service.h"

#include <gtest/gtest.h>

#include <set>

#include "support/scripted_desktop.h"

namespace voxlet {
namespace {

using Service = ContextDetectionService;

TEST(AppContextTest, RawValuesRoundTripAndNothingElseIsAccepted) {
  for (auto context : {AppContext::code, AppContext::email, AppContext::chat, AppContext::notes, AppContext::search,
                       AppContext::social, AppContext::general}) {
    EXPECT_EQ(appContextFromRawValue(rawValue(context)), context);
  }
  EXPECT_EQ(rawValue(AppContext::search), "search");
  for (const char* bad : {"Code", "EMAIL", " chat", "notes ", "", "unknown"}) {
    EXPECT_EQ(appContextFromRawValue(bad), std::nullopt) << bad;
  }
}

TEST(ContextDetectionRulesTest, ClassificationTable) {
  struct Case {
    const char* bundleId;
    const char* name;
    const char* title;
    AppContext expected;
  };
  const std::vector<Case> cases = {
      {"com.microsoft.VSCode", "Code", "", AppContext::code},
      {"com.apple.Terminal", "Terminal", "", AppContext::code},
      {"org.example.shell", "My TERMINAL", "", AppContext::code},  // rule 2: the name
      {"com.example.mailslack", "X", "", AppContext::email},       // rule 3 before rule 4
      {"com.tinyspeck.slackmacgap", "Slack", "", AppContext::chat},
      {"md.obsidian", "Obsidian", "", AppContext::notes},
      {"com.example.lazed", "Lazed", "", AppContext::code},        // "zed" inside a word
      {"com.example.anatomy", "Anatomy", "", AppContext::code},    // "atom" inside a word
      {"com.example.editor", "Editor", "Inbox - Gmail", AppContext::general},  // not a browser: title unused
      {"com.google.Chrome", "Chrome", "Inbox (3) - me@gmail.com - Gmail", AppContext::email},
      {"org.mozilla.firefox", "Firefox", "General - Slack", AppContext::chat},
      {"com.brave.Browser", "Brave", "Home / X.com", AppContext::social},
      {"com.apple.Safari", "Safari", "Budget - docs.google.com", AppContext::notes},
      {"com.apple.Safari", "Safari", "google document tips", AppContext::search},  // rule 11 before 13
      {"com.apple.Safari", "Safari", "voxlet/voxlet: GitHub", AppContext::code},
      {"com.apple.Safari", "Safari", "Project plan - Notion", AppContext::notes},
      {"com.apple.Safari", "Safari", "Welcome", AppContext::general},
      {"company.thebrowser.Browser", "Arc", "Inbox", AppContext::general},  // none of the six words
      {"com.example.research", "Research", "Inbox", AppContext::email},          // "arc" inside "research" is a browser
      {"com.operasoftware.Opera", "Opera", "Inbox", AppContext::general},        // opera is no browser here
      // Linux application ids.
      {"gnome-terminal", "Gnome-terminal", "", AppContext::code},
      {"code", "Code", "", AppContext::code},
      {"konsole", "Konsole", "", AppContext::code},
      {"thunderbird", "Thunderbird", "", AppContext::email},
      {"firefox", "Firefox", "Inbox - Gmail", AppContext::email},
      {"chromium", "Chromium", "Search - DuckDuckGo", AppContext::search},
      {"", "", "", AppContext::general},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Service::classify(c.bundleId, c.name, c.title), c.expected)
        << c.bundleId << " / " << c.name << " / " << c.title;
  }
}

TEST(ContextDetectionRulesTest, SiteTableKeepsItsRowsAndOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gmail", "gmail.com"},
      {"outlook.com", "outlook.com"},
      {"outlook.office", "outlook.office.com"},
      {"mail.google", "mail.google.com"},
      {"slack", "slack.com"},
      {"discord", "discord.com"},
      {"teams", "teams.microsoft.com"},
      {"twitter", "twitter.com"},
      {"x.com", "x.com"},
      {"linkedin", "linkedin.com"},
      {"facebook", "facebook.com"},
      {"google docs", "docs.google.com"},
      {"notion", "notion.so"},
      {"figma", "figma.com"},
      {"github", "github.com"},
      {"gitlab", "gitlab.com"},
      {"stackoverflow", "stackoverflow.com"},
  };
  const auto rows = Service::siteKeywords();
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].keyword, expected[i].first);
    EXPECT_EQ(rows[i].site, expected[i].second);
  }

  struct Case {
    const char* title;
    std::optional<std::string> site;
  };
  const std::vector<Case> cases = {
      {"Inbox - GMAIL", "gmail.com"},
      {"Mail - Outlook.com", "outlook.com"},
      {"Mail - me - outlook.office.com", "outlook.office.com"},
      {"mail.google.com/mail/u/0", "mail.google.com"},
      {"Gmail and Slack", "gmail.com"},  // first row wins
      {"general | Slack", "slack.com"},
      {"Friends - Discord", "discord.com"},
      {"Chat | Microsoft Teams", "teams.microsoft.com"},
      {"Home / Twitter", "twitter.com"},
      {"Home / x.com", "x.com"},
      {"Feed | LinkedIn", "linkedin.com"},
      {"Facebook", "facebook.com"},
      {"Budget - Google Docs", "docs.google.com"},
      {"Roadmap - Notion", "notion.so"},
      {"Design - Figma", "figma.com"},
      {"Pull requests - GitHub", "github.com"},
      {"Merge requests - GitLab", "gitlab.com"},
      {"c++ - Stack Overflow", std::nullopt},  // the keyword has no blank
      {"stackoverflow.com/questions", "stackoverflow.com"},
      {"Welcome", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Service::site(c.title), c.site) << c.title;
}

TEST(ContextDetectionRulesTest, PlainTextPreference) {
  struct Case {
    AppContext context;
    std::optional<std::string_view> bundleId;
    bool plain;
  };
  const std::vector<Case> cases = {
      {AppContext::email, std::nullopt, false},  {AppContext::chat, "com.apple.Terminal", false},
      {AppContext::notes, std::nullopt, false},  {AppContext::social, std::nullopt, false},
      {AppContext::code, "com.google.Chrome", true},
      {AppContext::general, std::nullopt, true}, {AppContext::search, "", true},
      {AppContext::general, "com.apple.TextEdit", true},
      {AppContext::search, "com.google.Chrome", false},
      {AppContext::general, "com.operasoftware.Opera", false},  // wider than the browser test
      {AppContext::general, "org.example.Browser", false},
      {AppContext::general, "chromium", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Service::prefersPlainText(c.context, c.bundleId), c.plain)
        << rawValue(c.context) << " " << c.bundleId.value_or("<none>");
  }
}

TEST(ContextDetectionServiceTest, NothingFrontmost) {
  testing::ScriptedWorkspace workspace;
  Service service(workspace);
  EXPECT_EQ(service.frontmostAppContext(), AppContext::general);
  EXPECT_EQ(service.detectFrontmostApp(), std::make_pair(AppContext::general, std::string("Unknown")));
  const auto [bundleId, site] = service.frontmostBundleIdAndSite();
  EXPECT_FALSE(bundleId.has_value());
  EXPECT_FALSE(site.has_value());
  EXPECT_TRUE(service.prefersPlainText(AppContext::general));
}

TEST(ContextDetectionServiceTest, ReadsTheFrontmostApplicationAndItsWindowTitle) {
  testing::ScriptedWorkspace workspace;
  Service service(workspace);

  workspace.activate("org.mozilla.Firefox", "Firefox", "Inbox - Gmail");
  EXPECT_EQ(service.frontmostAppContext(), AppContext::email);
  EXPECT_EQ(service.detectFrontmostApp(), std::make_pair(AppContext::email, std::string("Firefox: Inbox - Gmail")));
  // The id comes back as the application gave it.
  EXPECT_EQ(service.frontmostBundleIdAndSite(),
            std::make_pair(std::optional<std::string>("org.mozilla.Firefox"), std::optional<std::string>("gmail.com")));
  EXPECT_FALSE(service.prefersPlainText(AppContext::general));

  // A browser without a readable title: bare name, no site.
  workspace.activate("org.mozilla.Firefox", "Firefox", std::nullopt);
  EXPECT_EQ(service.detectFrontmostApp(), std::make_pair(AppContext::general, std::string("Firefox")));
  EXPECT_EQ(service.frontmostBundleIdAndSite().second, std::nullopt);

  // No name: the display name is empty, or ": " and the title for a browser.
  workspace.activate("com.google.Chrome", "", "Welcome");
  EXPECT_EQ(service.detectFrontmostApp().second, ": Welcome");
  workspace.activate("com.example.tool", "", "Welcome");
  EXPECT_EQ(service.detectFrontmostApp().second, "");

  // Only browsers have a site, whatever the title says.
  workspace.activate("gnome-terminal", "Gnome-terminal", "ssh github.com");
  EXPECT_EQ(service.frontmostAppContext(), AppContext::code);
  EXPECT_EQ(service.frontmostBundleIdAndSite().second, std::nullopt);
  EXPECT_TRUE(service.prefersPlainText(AppContext::search));

  // An application without an id has neither id nor site.
  workspace.activate("", "Mystery", "GitHub");
  const auto [noId, noSite] = service.frontmostBundleIdAndSite();
  EXPECT_FALSE(noId.has_value());
  EXPECT_FALSE(noSite.has_value());
  EXPECT_TRUE(service.prefersPlainText(AppContext::search));
}

}  // namespace
}  // namespace voxlet
