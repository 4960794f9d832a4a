#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace voxlet {
namespace {

TEST(UuidTest, ParsesCanonicalTextInEitherCaseAndPrintsUpperCase) {
  auto id = Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uuidString(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  EXPECT_EQ(Uuid::parse(id->uuidString()), id);
}

TEST(UuidTest, RejectsMalformedText) {
  const char* bad[] = {"",
                       "not-a-uuid",
                       "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D",
                       "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4",
                       "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4DD",
                       "0A1B2C3D_4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                       "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G",
                       "{A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",
                       "0A1B2C3-D4E5F-4A6B-8C7D-9E0F1A2B3C4D"};
  for (const char* text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(UuidTest, RandomIdsAreVersionFourAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = Uuid::random();
    std::string text = id.uuidString();
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace voxlet
