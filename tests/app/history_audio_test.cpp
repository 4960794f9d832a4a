#include "app/history_audio.h"

#include <fstream>

#include <gtest/gtest.h>

#include "audio/audio_saving_service.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

struct Kept {
  testing::TempDir dir;
  const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  TranscriptionRecordList records;
  fs::path mic() const { return dir.path(); }
  Uuid add(int at, double duration, bool namedByRow = false) {
    auto r = std::make_shared<TranscriptionRecord>();
    r->id = Uuid::random();
    r->timestamp = t0 + std::chrono::seconds(at);
    r->duration = duration;
    r->audioNamedByRow = namedByRow;
    records.push_back(r);
    return r->id;
  }
  std::string file(int at, const std::string& suffix = "") const {
    const std::string name = AudioSavingService::fileStem(t0 + std::chrono::seconds(at)) + suffix + ".wav";
    std::ofstream(mic() / name) << "RIFF";
    return name;
  }
  std::vector<std::string> audioOf(const Uuid& id) const {
    std::vector<std::string> names;
    for (const auto& p : historyRecordingAudio({mic()}, records, id)) names.push_back(p.filename().string());
    return names;
  }
};

// A row's kept files come in the order they were saved: within one second
// the first save, then "-1", "-2", ... "-10" (a plain name sort would put
// "x-1" and "x-10" before "x").
TEST(HistoryAudioTest, FilesOfARowComeInTheOrderTheyWereSaved) {
  Kept k;
  const Uuid row = k.add(0, 20);
  const std::string a = k.file(3), a1 = k.file(3, "-1"), a2 = k.file(3, "-2"), a10 = k.file(3, "-10"), b = k.file(9);
  EXPECT_EQ(k.audioOf(row), (std::vector<std::string>{a, a1, a2, a10, b}));
  EXPECT_TRUE(k.audioOf(Uuid::random()).empty());
}

// The one-pass lookup for many rows agrees with the row-by-row one, whatever
// the order of the list and with rows that started in the same second.
TEST(HistoryAudioTest, TheManyRowsLookupAgreesWithTheOneRowLookup) {
  Kept k;
  const Uuid late = k.add(300, 5);
  const Uuid early = k.add(0, 5);
  const Uuid middle = k.add(100, 5);
  const Uuid twin = k.add(100, 5);
  const Uuid silent = k.add(200, 5);
  k.file(2);
  k.file(104);
  k.file(303);
  k.file(250);  // nobody's: after the silent row's time
  std::set<Uuid> expected;
  for (const auto& r : k.records)
    if (!k.audioOf(r->id).empty()) expected.insert(r->id);
  EXPECT_EQ(expected, (std::set<Uuid>{late, early, middle, twin}));
  EXPECT_EQ(historyRecordsWithKeptAudio({k.mic()}, k.records, [](const TranscriptionRecord&) { return true; }), expected);
  EXPECT_EQ(historyRecordsWithKeptAudio({k.mic()}, k.records, [&](const TranscriptionRecord& r) { return r.id != late; }),
            (std::set<Uuid>{early, middle, twin}));
  EXPECT_TRUE(historyRecordsWithKeptAudio({}, k.records, [](const TranscriptionRecord&) { return true; }).empty());
  (void)silent;
}

// A row whose files name it owns those, wherever their time falls, and no
// other; the time match of an older row passes over files that name a row.
TEST(HistoryAudioTest, FilesThatNameTheirRowBelongToThatRowAlone) {
  Kept k;
  const Uuid old = k.add(0, 5);
  const Uuid named = k.add(10, 5, true);
  const Uuid quiet = k.add(60, 5, true);
  const std::string oldFile = k.file(2);
  const std::string sameSecond = k.file(2, "_" + named.uuidString());
  const std::string again = k.file(2, "-1_" + named.uuidString());
  const std::string outOfTime = k.file(3600, "_" + named.uuidString());
  k.file(61);  // no row's: its time is the quiet row's, which names its files
  EXPECT_EQ(k.audioOf(old), (std::vector<std::string>{oldFile}));
  EXPECT_EQ(k.audioOf(named), (std::vector<std::string>{sameSecond, again, outOfTime}));
  EXPECT_TRUE(k.audioOf(quiet).empty());
  EXPECT_EQ(historyRecordsWithKeptAudio({k.mic()}, k.records, [](const TranscriptionRecord&) { return true; }),
            (std::set<Uuid>{old, named}));
  for (const char* name : {"2027-01-15_08-00-02_NOT-AN-ID.wav", "2027-01-15_08-00-02-x.wav", "x.wav"})
    EXPECT_FALSE(parseSavedRecordingName(name)) << name;
  EXPECT_EQ(parseSavedRecordingName(savedRecordingFileName("2027-01-15_08-00-02", 3, named))->recordId, named);
}

}  // namespace
}  // namespace voxlet
