#pragma once
// Host names of the web sites the system tells apart in a browser's front
// tab. The frontmost-application context reports a site as one of these texts
// and the prompt store keys its per-website prompts by the same texts, so both
// must come from here: the lookup matches keys exactly.

#include <string_view>

namespace voxlet::sites {

inline constexpr std::string_view gmail = "gmail.com";
inline constexpr std::string_view googleMail = "mail.google.com";
inline constexpr std::string_view outlook = "outlook.com";
inline constexpr std::string_view outlookOffice = "outlook.office.com";
inline constexpr std::string_view slack = "slack.com";
inline constexpr std::string_view discord = "discord.com";
inline constexpr std::string_view teams = "teams.microsoft.com";
inline constexpr std::string_view twitter = "twitter.com";
inline constexpr std::string_view x = "x.com";
inline constexpr std::string_view linkedin = "linkedin.com";
inline constexpr std::string_view facebook = "facebook.com";
inline constexpr std::string_view googleDocs = "docs.google.com";
inline constexpr std::string_view notion = "notion.so";
inline constexpr std::string_view figma = "figma.com";
inline constexpr std::string_view github = "github.com";
inline constexpr std::string_view gitlab = "gitlab.com";
inline constexpr std::string_view stackOverflow = "stackoverflow.com";

}  // namespace voxlet::sites
