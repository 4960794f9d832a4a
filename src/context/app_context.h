#pragma once
// AppContext: the category of the frontmost application, which picks the
// clean-up hint, plain versus rich text for deliveries with context items, and
// (with the application id and site) the transformation prompt. Other
// subsystems pass it on as its raw string.

#include <optional>
#include <string_view>

namespace voxlet {

enum class AppContext { code, email, chat, notes, search, social, general };

// "code", "email", "chat", "notes", "search", "social", "general".
std::string_view rawValue(AppContext context);

// Exactly the seven raw strings (case-sensitive, no trimming); nullopt otherwise.
std::optional<AppContext> appContextFromRawValue(std::string_view raw);

}  // namespace voxlet
