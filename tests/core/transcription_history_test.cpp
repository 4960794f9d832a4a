#include "core/transcription_history.h"

#include <gtest/gtest.h>

#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class TranscriptionHistoryTest : public ::testing::Test {
 protected:
  testing::VirtualTimeExecutor exec;
  TranscriptionHistory history{exec.clock()};
};

TEST_F(TranscriptionHistoryTest, BlankTextsAreIgnoredOthersKeptUntrimmed) {
  history.add("   \n");
  history.add("\t\u00A0\u2028");
  history.add("");
  EXPECT_TRUE(history.entries().empty());
  EXPECT_EQ(history.formattedContext(), std::nullopt);
  history.add("  hello ");
  ASSERT_EQ(history.entries().size(), 1u);
  EXPECT_EQ(history.entries()[0].text, "  hello ");
}

TEST_F(TranscriptionHistoryTest, BudgetDropsOldestTextsFirst) {
  struct Case {
    std::vector<size_t> sizes;
    std::vector<size_t> kept;  // sizes left, oldest first
  };
  const Case cases[] = {
      {{1500, 800}, {800}},
      {{2001}, {}},
      {{1000, 1000}, {1000, 1000}},
      {{500, 500, 500, 501}, {500, 500, 501}},
  };
  for (const auto& c : cases) {
    TranscriptionHistory h(exec.clock());
    for (size_t n : c.sizes) h.add(std::string(n, 'w'));
    std::vector<size_t> kept;
    for (const auto& e : h.entries()) kept.push_back(e.text.size());
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(TranscriptionHistoryTest, BudgetCountsUserPerceivedCharacters) {
  const std::string thumb = "👍🏽";  // two code points, eight bytes, one character
  history.add(repeat(thumb, 2000));
  EXPECT_EQ(history.entries().size(), 1u);
  history.add(thumb);
  EXPECT_EQ(history.entries().size(), 1u);  // the 2000 went, the newest stays
  EXPECT_EQ(history.entries()[0].text, thumb);
}

TEST_F(TranscriptionHistoryTest, ContextLinesCarryAgesAndFitTheBudget) {
  history.add("a");
  exec.advance(5min);
  history.add("b");
  EXPECT_EQ(history.formattedContext(), "[5 mins ago]: a\n[just now]: b");

  TranscriptionHistory full(exec.clock());
  full.add(std::string(1000, 'x'));
  full.add(std::string(1000, 'y'));
  EXPECT_EQ(full.entries().size(), 2u);
  EXPECT_EQ(full.formattedContext(), "[just now]: " + std::string(1000, 'y'));
  EXPECT_EQ(full.entries().size(), 2u);  // rendering changes nothing stored
}

TEST(AgeLabelTest, LabelsFollowTheElapsedTime) {
  const std::pair<double, const char*> cases[] = {
      {-5, "just now"},      {0, "just now"},        {30, "just now"},        {59.9, "just now"},
      {60, "1 min ago"},     {75, "1 min ago"},      {90, "2 mins ago"},      {119, "2 mins ago"},
      {150, "2 mins ago"},   {3599, "59 mins ago"},  {3600, "1 hr ago"},      {5400, "2 hrs ago"},
      {7800, "2 hrs ago"},   {86399, "23 hrs ago"},  {86400, "1 day ago"},    {129600, "2 days ago"},
      {180000, "2 days ago"}, {864000, "10 days ago"},
  };
  for (const auto& [seconds, label] : cases) EXPECT_EQ(ageLabel(seconds), label) << seconds;
}

}  // namespace
}  // namespace voxlet
