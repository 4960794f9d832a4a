#pragma once
// What a clipboard owner offers, as the Wayland roads keep it. An owner
// chooses how many types it offers and what they are called: a hundred
// thousand long names must cost no more than a few, neither in time (each
// type is handled once, with no search through the others) nor in the log
// (what is left out is told in one line, with only a few of its names, each
// escaped as another program's text).
//
// Plain values; no locking (each is used by one thread at a time).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxlet {

// The types of one owner a read may ask for, as many as the X11 reader takes.
inline constexpr size_t kMaxClipboardTypes = 1024;
// How many names of what was left out a log line shows.
inline constexpr size_t kLeftOutNamesShown = 3;
// How many different reasons a log line of what was left out tells apart.
inline constexpr size_t kLeftOutReasonsShown = 4;

// Why a read leaves a type out.
inline constexpr std::string_view kReadLimitSpent = "the read's limit is spent";
inline constexpr std::string_view kNotWithinReadLimit = "it did not come within the read's limit, or was too large";
// Where the road can tell these apart (X11).
inline constexpr std::string_view kRefusedByOwner = "the owner refused it";
inline constexpr std::string_view kNotInTime = "it did not come within the read's time";
inline constexpr std::string_view kTooLarge = "it was larger than what was left of the read's limit";
inline constexpr std::string_view kNotBytes = "the owner sent it in units other than bytes";

// The types an owner offers, in its order: the first kMaxClipboardTypes
// names, then only a count and the first few names of the rest.
struct OfferedTypes {
  std::vector<std::string> kept;
  size_t total = 0;
  std::vector<std::string> leftOutNames;

  void add(std::string name);
  size_t leftOut() const { return total - kept.size(); }
  // The one line telling what the cap left out; nothing when it left none.
  std::optional<std::string> leftOutLine() const;
};

// The types one clipboard read left out, told in one line however many
// there are: how many, and for each reason (in the order first met) how
// many it left out, the first few names and the reason itself.
class LeftOutTypes {
 public:
  void add(std::string_view mimeType, std::string_view why);
  size_t count() const { return count_; }
  // Nothing when the read left out nothing.
  std::optional<std::string> line() const;
  // Writes line(), if any, once, at WARN.
  void log() const;

 private:
  struct Reason {
    std::string why;
    size_t count = 0;
    std::vector<std::string> names;
  };
  size_t count_ = 0;
  // At most kLeftOutReasonsShown; what other reasons left out is only counted.
  std::vector<Reason> reasons_;
  size_t otherReasons_ = 0;
};

// `count` and the quoted, escaped `names` of which they are the first:
// "3 types (\"a\", \"b\", \"c\")", "980 types (\"a\", \"b\", \"c\" and 977 more)".
std::string countedTypes(size_t count, const std::vector<std::string>& names);

}  // namespace voxlet
