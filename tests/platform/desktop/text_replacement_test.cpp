#include "platform/desktop/text_replacement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace voxlet {
namespace {

using ::testing::ElementsAre;

// An editable text of ASCII characters (offsets are bytes) whose edits may
// be refused, recording each call. With a maximum length it keeps what fits
// of an insertion and drops the rest, as a bounded line edit does, and says
// the insertion went through.
struct Field {
  std::string text;
  size_t maxLength = std::string::npos;
  bool refuseRead = false;
  bool refuseInsert = false;  // the first insertion; putting the old text back goes through
  bool refuseRemove = false;
  std::vector<std::string> calls;

  TextEdits edits() {
    TextEdits e;
    e.read = [this](std::int64_t start, std::int64_t end) -> Result<std::string> {
      if (refuseRead) return Error("The selected text cannot be read.");
      return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    };
    e.insert = [this](std::int64_t at, const std::string& inserted) -> Status {
      calls.push_back("insert " + std::to_string(at));
      if (refuseInsert && calls.size() <= 2) return Error("The text cannot be inserted.");
      const size_t room = maxLength == std::string::npos ? inserted.size() : maxLength - text.size();
      text.insert(static_cast<size_t>(at), inserted.substr(0, room));
      return Status::success();
    };
    e.remove = [this](std::int64_t start, std::int64_t end) -> Status {
      calls.push_back("remove " + std::to_string(start) + "-" + std::to_string(end));
      if (refuseRemove) return Error("The selected text cannot be deleted.");
      text.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
      return Status::success();
    };
    return e;
  }
};

// "Hello world" after "Dear Ann, " is replaced; whatever edit fails, the
// field never loses the dictation, and a field that holds at most the
// result's length keeps every word around it.
TEST(TextReplacementTest, AFailedEditNeverLeavesTheRangeEmptiedNorTheFieldFuller) {
  struct Case {
    const char* name;
    std::string replacement;
    bool refuseRead, refuseInsert, refuseRemove;
    size_t maxLength;
    std::string field;
    std::vector<std::string> calls;
  };
  constexpr size_t kNone = std::string::npos;
  const std::string before = "Dear Ann, Hello world and more";
  const std::vector<Case> cases = {
      {"both edits go through", "Rewritten.", false, false, false, kNone, "Dear Ann, Rewritten. and more",
       {"remove 10-21", "insert 10"}},
      {"the field holds at most 30 characters", "Rewritten.", false, false, false, 30,
       "Dear Ann, Rewritten. and more", {"remove 10-21", "insert 10"}},
      {"the old text cannot be read", "Rewritten.", true, false, false, kNone, before, {}},
      {"the insertion is refused", "Rewritten.", false, true, false, kNone, before,
       {"remove 10-21", "insert 10", "insert 10"}},
      {"the deletion is refused", "Rewritten.", false, false, true, kNone, before, {"remove 10-21"}},
      {"not UTF-8", "Rewritten\xC3", false, false, false, kNone, before, {}},
      {"a NUL", std::string("Re") + '\0' + "written", false, false, false, kNone, before, {}},
      {"an empty replacement", "", false, false, false, kNone, "Dear Ann,  and more", {"remove 10-21"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Field field;
    field.text = before;
    field.maxLength = c.maxLength;
    field.refuseRead = c.refuseRead;
    field.refuseInsert = c.refuseInsert;
    field.refuseRemove = c.refuseRemove;
    const Status status = replaceTextRange(field.edits(), 10, 21, c.replacement);
    EXPECT_EQ(status.ok(), c.field != before);
    EXPECT_EQ(field.text, c.field);
    EXPECT_EQ(field.calls, c.calls);
  }

  // Nothing selected: an insertion at the caret alone.
  Field caret;
  caret.text = "Dear Ann, ";
  EXPECT_TRUE(replaceTextRange(caret.edits(), 10, 10, "Hi").ok());
  EXPECT_EQ(caret.text, "Dear Ann, Hi");
  EXPECT_THAT(caret.calls, ElementsAre("insert 10"));
}

}  // namespace
}  // namespace voxlet
