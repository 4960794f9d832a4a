#pragma once
// UTF-8 well-formedness (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF), and the one gate every text from a model or the cloud
// passes before the desktop sees it. Thread-safe.

#include <string>
#include <string_view>

namespace voxlet {

bool isValidUtf8(std::string_view text);

// `text` as the desktop can take it: each ill-formed UTF-8 sequence (a
// stray byte, a character cut short, an overlong form, a surrogate) becomes
// one U+FFFD, and every NUL is left out. NOTE: a NUL ends the text for the
// C interfaces below (the accessibility bus, X selections), while our own
// counts go on past it; an ill-formed string makes libdbus abort.
std::string desktopText(std::string_view text);

}  // namespace voxlet
