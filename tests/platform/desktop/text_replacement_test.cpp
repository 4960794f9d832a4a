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
// be refused, recording each call.
struct Field {
  std::string text;
  bool refuseInsert = false;
  bool refuseRemove = false;
  std::vector<std::string> calls;

  TextEdits edits() {
    TextEdits e;
    e.insert = [this](std::int64_t at, const std::string& inserted) -> Status {
      calls.push_back("insert " + std::to_string(at));
      if (refuseInsert) return Error("The text cannot be inserted.");
      text.insert(static_cast<size_t>(at), inserted);
      return Status::success();
    };
    e.remove = [this](std::int64_t start, std::int64_t end) -> Status {
      calls.push_back("remove " + std::to_string(start) + "-" + std::to_string(end));
      // The undo of a failed replacement is let through.
      if (refuseRemove && calls.size() == 2) return Error("The selected text cannot be deleted.");
      text.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
      return Status::success();
    };
    e.length = [](const std::string& inserted) { return static_cast<std::int64_t>(inserted.size()); };
    return e;
  }
};

// "Hello world" after "Dear Ann, " is replaced; whatever edit fails, the
// field never loses the dictation.
TEST(TextReplacementTest, AFailedEditNeverLeavesTheRangeEmptied) {
  struct Case {
    const char* name;
    std::string replacement;
    bool refuseInsert, refuseRemove;
    std::string field;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"both edits go through", "Rewritten.", false, false, "Dear Ann, Rewritten.", {"insert 21", "remove 10-21"}},
      {"the insertion is refused", "Rewritten.", true, false, "Dear Ann, Hello world", {"insert 21"}},
      {"the deletion is refused", "Rewritten.", false, true, "Dear Ann, Hello world",
       {"insert 21", "remove 10-21", "remove 21-31"}},
      {"not UTF-8", "Rewritten\xC3", false, false, "Dear Ann, Hello world", {}},
      {"a NUL", std::string("Re") + '\0' + "written", false, false, "Dear Ann, Hello world", {}},
      {"an empty replacement", "", false, false, "Dear Ann, ", {"remove 10-21"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Field field;
    field.text = "Dear Ann, Hello world";
    field.refuseInsert = c.refuseInsert;
    field.refuseRemove = c.refuseRemove;
    const Status status = replaceTextRange(field.edits(), 10, 21, c.replacement);
    EXPECT_EQ(status.ok(), c.field != "Dear Ann, Hello world");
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
