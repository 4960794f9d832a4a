#include "context/app_context.h"

#include <array>
#include <utility>

namespace voxlet {

namespace {
constexpr std::array<std::pair<AppContext, std::string_view>, 7> kRawValues{{
    {AppContext::code, "code"},
    {AppContext::email, "email"},
    {AppContext::chat, "chat"},
    {AppContext::notes, "notes"},
    {AppContext::search, "search"},
    {AppContext::social, "social"},
    {AppContext::general, "general"},
}};
}  // namespace

std::string_view rawValue(AppContext context) {
  for (const auto& [value, raw] : kRawValues) {
    if (value == context) return raw;
  }
  return "general";
}

std::optional<AppContext> appContextFromRawValue(std::string_view raw) {
  for (const auto& [value, text] : kRawValues) {
    if (text == raw) return value;
  }
  return std::nullopt;
}

}  // namespace voxlet
