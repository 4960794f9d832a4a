#pragma once
// The client of the maker's cloud API: four POST operations through the
// HTTP client.
//
//   stt(wav)                            -> text       "/api/voxlet/stt"        multipart, 60 s
//   transcribe(wav, appContext, corr.)  -> text+raw   "/api/voxlet/transcribe" multipart, 60 s
//   transform(text, systemPrompt)       -> text       "/api/voxlet/transform"  JSON, 30 s
//   correct(text, appContext)           -> text       "/api/voxlet/correct"    JSON, 30 s
//
// The URL is baseURL() followed directly by the path; without an address
// every operation fails with APIErrorCode::notConfigured before anything is
// sent (makeAPINotConfigured() says what to set and where). The user's own API key
// (AppSettings::userApiKey, kept in the secret store) goes along as "apiKey"
// with stt, transcribe and correct, never with transform; it is never logged,
// and it is sent only over TLS or to a loopback host: a request that would
// carry it in the clear to another host fails before anything is sent.
//
// Errors (Error::code):
//   - the HTTP client's errors unchanged (HTTPErrorCode: time-out,
//     connection failure, invalid answer, invalid URL);
//   - status 200 whose body is not the expected JSON: APIErrorCode::decodingFailed;
//   - any other status: APIErrorCode::serverError with the body's "error" text
//     when the body is {"error": "..."}, else APIErrorCode::httpError with
//     the text "HTTP error: <status>" (apiErrorOf() gives the status back).
// Nothing is retried or cached. Log lines (category API): the request line
// before sending ("STT request: 44 bytes audio", ...) and "<label> completed
// in 1.25s" once any answer arrived.
//
// Threading: no mutable state; the operations may run from any executor and
// concurrently. They read the base address and the key afresh on each call
// (both stores are thread-safe), and resume on the executor they were awaited
// from. Ownership: borrows the HTTP client, the settings and the clock.

#include <optional>
#include <string>
#include <string_view>

#include "core/app_settings.h"
#include "platform/async/clock.h"
#include "platform/async/task.h"
#include "platform/result.h"
#include "cloud/http_client.h"

namespace voxlet {

struct TranscribeResponse {
  std::string text;     // the final text, punctuation-corrected when asked for
  std::string rawText;  // the uncorrected transcription
};

enum class APIErrorCode : int {
  httpError = 3001,       // "HTTP error: <status>"
  serverError = 3002,     // the server's own message
  decodingFailed = 3003,  // a 200 answer that is not the expected JSON object
  encodingFailed = 3004,  // the request object could not be written as JSON (e.g. invalid UTF-8)
  insecureKey = 3005,     // the key would travel unencrypted to a remote host
  notConfigured = 3006,   // no address set: the request was not sent
};

// The cloud API's own answer errors, as the processing provider maps them.
struct APIError {
  enum class Kind { httpError, serverError };
  Kind kind = Kind::httpError;
  int statusCode = 0;   // httpError only
  std::string message;  // serverError: the server's text; httpError: "HTTP error: <status>"
};
// The APIError carried by `error`, or nothing when it is another failure.
std::optional<APIError> apiErrorOf(const Error& error);
Error makeAPIHttpError(int statusCode);
Error makeAPIServerError(std::string message);
// "No cloud API address is set. ..." pointing at the API URL field of Settings.
inline constexpr const char* kAPINotConfiguredMessage =
    "No cloud API address is set. To use a cloud service, enter its address (https://...) as the API URL "
    "in Settings, under API Settings; it applies at once.";
Error makeAPINotConfigured();

enum class PunctuationCorrection { off, on };

class APIService {
 public:
  // There is no built-in address: nothing leaves the machine until the user
  // has chosen a cloud service and stored its address under this key.
  static constexpr const char* kBaseURLDefaultsKey = "apiBaseURL";
  static constexpr Duration kAudioTimeout = std::chrono::seconds(60);
  static constexpr Duration kTextTimeout = std::chrono::seconds(30);

  APIService(HTTPClient& http, AppSettings& settings, const Clock& clock = SystemClock::instance());

  // The process-wide instance, registered by the composition root. Aborts
  // when none is registered (as mainExecutor() does).
  static APIService& shared();
  static void setShared(APIService* service);

  // "apiBaseURL" as stored ("" when absent: no cloud service chosen). The
  // setter stores the text unchanged.
  std::string baseURL() const;
  void setBaseURL(const std::string& url);

  // The user's own key; absent when none is set. An empty text removes it.
  std::optional<std::string> groqApiKey() const;
  void setGroqApiKey(const std::string& key);

  Task<Result<std::string>> stt(std::string wav);
  Task<Result<TranscribeResponse>> transcribe(std::string wav, std::string appContext, PunctuationCorrection correction);
  Task<Result<std::string>> transform(std::string text, std::string systemPrompt);
  Task<Result<std::string>> correct(std::string text, std::string appContext);

  // The punctuation system prompt (491 characters), followed by
  // "\n\nContext hint: <hint>" for the app categories that have a hint
  // ("code", "email", "chat", "notes", "search", "social"); "general" and
  // unknown texts give the prompt alone.
  static std::string punctuationPrompt(std::string_view appContext);
  // The bare punctuation prompt (also the local model's instructions).
  static const std::string& basePunctuationPrompt();
  // The hint of an app category, or nothing.
  static std::optional<std::string_view> contextHint(std::string_view appContext);

 private:
  Task<Result<HTTPResponse>> send(std::string path, std::string contentType, std::string body, Duration timeout,
                                  std::string_view label, bool carriesKey);

  HTTPClient& http_;
  AppSettings& settings_;
  const Clock& clock_;
};

}  // namespace voxlet
