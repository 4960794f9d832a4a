#pragma once
// The recording state machine's value. `done` carries the transcribed text,
// `error` the user-facing message. Nothing enters `enhancing`, but every
// presenter still handles it.

#include <string>
#include <string_view>

namespace voxlet {

struct RecordingState {
  enum class Kind { done, error, idle, recording, transcribing, enhancing };

  Kind kind = Kind::idle;
  std::string text;  // done: the text; error: the message; otherwise empty

  static RecordingState idle() { return {Kind::idle, {}}; }
  static RecordingState recording() { return {Kind::recording, {}}; }
  static RecordingState transcribing() { return {Kind::transcribing, {}}; }
  static RecordingState enhancing() { return {Kind::enhancing, {}}; }
  static RecordingState done(std::string text) { return {Kind::done, std::move(text)}; }
  static RecordingState error(std::string message) { return {Kind::error, std::move(message)}; }

  bool is(Kind k) const { return kind == k; }
  bool operator==(const RecordingState& other) const {
    if (kind != other.kind) return false;
    return (kind == Kind::done || kind == Kind::error) ? text == other.text : true;
  }

  // "done", "error", "idle", "recording", "transcribing", "enhancing"
  std::string_view statusString() const {
    switch (kind) {
      case Kind::done: return "done";
      case Kind::error: return "error";
      case Kind::idle: return "idle";
      case Kind::recording: return "recording";
      case Kind::transcribing: return "transcribing";
      case Kind::enhancing: return "enhancing";
    }
    return "idle";
  }
};

// Said in place of "Recording..." while the recording's microphone is gone
// and asked for again: nothing is recorded meanwhile.
inline constexpr const char* kMicrophoneWaitingText = "Microphone lost \u2014 waiting for it to come back";

// What transcribes the recording being processed: the local model of the
// moment, or the cloud API at the address the user set.
enum class TranscriptionEngine { whisper, parakeet, cloudAPI };

}  // namespace voxlet
