#include "llm/llm_thread_count.h"

#include <algorithm>

#include "platform/user_defaults.h"
#include "transcription/engines/whisper_tuning.h"

namespace voxlet {

int languageModelThreadsSetting(const UserDefaults& defaults) {
  const int64_t threads = defaults.integerForKey(kLanguageModelThreadsKey);
  return threads > 0 ? static_cast<int>(std::min(threads, kMaxLanguageModelThreads)) : 0;
}

int defaultLanguageModelThreads() { return currentWhisperThreads(); }

}  // namespace voxlet
