#include "cloud/api_service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "platform/utf8.h"
#include "cloud/multipart_form_builder.h"

namespace voxlet {
namespace {

std::atomic<APIService*> gShared{nullptr};

constexpr std::string_view kHttpErrorPrefix = "HTTP error: ";

Error decodingError(const std::string& detail) {
  return Error("Cannot read the server's answer: " + detail, static_cast<int>(APIErrorCode::decodingFailed));
}

// The JSON object of a 200 answer, or the decoding error.
Result<nlohmann::json> decodeObject(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return decodingError("it is not JSON");
  if (!json.is_object()) return decodingError("it is not a JSON object");
  return json;
}

// Every text of an answer goes to the desktop: a "\u0000" in it would end
// it there while our counts go on past it.
Result<std::string> requiredString(const nlohmann::json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end()) return decodingError(std::string("member \"") + member + "\" is missing");
  if (!it->is_string()) return decodingError(std::string("member \"") + member + "\" is not a string");
  return desktopText(it->get_ref<const std::string&>());
}

// The failure for any status but 200: the server's own message when the body
// is {"error": "..."}, else the bare status.
Error answerError(const HTTPResponse& response) {
  auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    auto it = json.find("error");
    if (it != json.end() && it->is_string()) return makeAPIServerError(it->get<std::string>());
  }
  return makeAPIHttpError(response.statusCode);
}

Result<std::string> writeJSON(const nlohmann::json& object) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("Cannot write the request as JSON: ") + e.what(), static_cast<int>(APIErrorCode::encodingFailed));
  }
}

Result<std::string> textOf(const Result<HTTPResponse>& response) {
  if (!response.ok()) return response.error();
  if (response->statusCode != 200) return answerError(*response);
  auto object = decodeObject(response->body);
  if (!object.ok()) return object.error();
  return requiredString(*object, "text");
}

std::string characterCount(const std::string& text) { return std::to_string(graphemes::count(text)); }

}  // namespace

std::optional<APIError> apiErrorOf(const Error& error) {
  if (error.code == static_cast<int>(APIErrorCode::serverError))
    return APIError{APIError::Kind::serverError, 0, error.message};
  if (error.code == static_cast<int>(APIErrorCode::httpError)) {
    int status = 0;
    if (error.message.starts_with(kHttpErrorPrefix)) status = std::atoi(error.message.c_str() + kHttpErrorPrefix.size());
    return APIError{APIError::Kind::httpError, status, error.message};
  }
  return std::nullopt;
}

Error makeAPIHttpError(int statusCode) {
  return Error(std::string(kHttpErrorPrefix) + std::to_string(statusCode), static_cast<int>(APIErrorCode::httpError));
}

Error makeAPIServerError(std::string message) { return Error(std::move(message), static_cast<int>(APIErrorCode::serverError)); }

Error makeAPINotConfigured() {
  return Error(kAPINotConfiguredMessage, static_cast<int>(APIErrorCode::notConfigured));
}

APIService::APIService(HTTPClient& http, AppSettings& settings, const Clock& clock)
    : http_(http), settings_(settings), clock_(clock) {}

APIService& APIService::shared() {
  APIService* service = gShared.load();
  if (!service) {
    std::fprintf(stderr, "voxlet: no API service registered\n");
    std::abort();
  }
  return *service;
}

void APIService::setShared(APIService* service) { gShared.store(service); }

std::string APIService::baseURL() const {
  return settings_.defaults().stringForKey(kBaseURLDefaultsKey).value_or("");
}

void APIService::setBaseURL(const std::string& url) { settings_.defaults().set(kBaseURLDefaultsKey, url); }

std::optional<std::string> APIService::groqApiKey() const { return settings_.userApiKey(); }

void APIService::setGroqApiKey(const std::string& key) { settings_.setUserApiKey(key); }

Task<Result<HTTPResponse>> APIService::send(std::string path, std::string contentType, std::string body, Duration timeout,
                                            std::string_view label, bool carriesKey) {
  const std::string base = baseURL();
  if (base.empty()) {
    log(LogLevel::ERROR, LogCategory::API, std::string(label) + " request not sent: no cloud API address is set");
    co_return makeAPINotConfigured();
  }
  std::string url = base + path;
  if (carriesKey) {
    // NOTE: the key must not travel in the clear; a loopback server (tests, a
    // local proxy) is the one exception. An unparsable URL falls through to
    // the HTTP client's "Invalid URL".
    auto target = parseRequestURL(url);
    if (target.ok() && !target->useTLS && !isLoopbackHost(target->host)) {
      log(LogLevel::ERROR, LogCategory::API, "Refusing to send the API key without TLS to " + target->host);
      co_return Error("The API key is sent only over an encrypted (https) connection",
                      static_cast<int>(APIErrorCode::insecureKey));
    }
  }
  HTTPHeaders headers;
  headers.emplace_back(std::string("Content-Type"), std::move(contentType));
  SteadyTime start = clock_.monotonicNow();
  auto response = co_await http_.post(std::move(url), std::move(headers), std::move(body), timeout);
  if (response.ok()) logTiming(LogCategory::API, label, toSeconds(clock_.monotonicNow() - start));
  co_return response;
}

Task<Result<std::string>> APIService::stt(std::string wav) {
  auto key = groqApiKey();
  MultipartFormBuilder form;
  if (key) form.addField("apiKey", *key);
  form.addFile("file", "audio.wav", "audio/wav", wav);
  log(LogLevel::INFO, LogCategory::API, "STT request: " + std::to_string(wav.size()) + " bytes audio");
  auto response = co_await send(std::string("/api/voxlet/stt"), "multipart/form-data; boundary=" + form.boundary(), form.build(),
                                kAudioTimeout, std::string_view("STT"), key.has_value());
  co_return textOf(response);
}

Task<Result<TranscribeResponse>> APIService::transcribe(std::string wav, std::string appContext,
                                                        PunctuationCorrection correction) {
  bool correct = correction == PunctuationCorrection::on;
  auto key = groqApiKey();
  MultipartFormBuilder form;
  if (key) form.addField("apiKey", *key);
  form.addField("correct", correct ? "true" : "false");
  if (correct) form.addField("system", punctuationPrompt(appContext));
  form.addFile("file", "audio.wav", "audio/wav", wav);
  log(LogLevel::INFO, LogCategory::API,
      "Transcribe request: " + std::to_string(wav.size()) + " bytes audio, correct=" + (correct ? "true" : "false"));
  auto response = co_await send(std::string("/api/voxlet/transcribe"), "multipart/form-data; boundary=" + form.boundary(),
                                form.build(), kAudioTimeout, std::string_view("Transcribe"), key.has_value());
  if (!response.ok()) co_return response.error();
  if (response->statusCode != 200) co_return answerError(*response);
  auto object = decodeObject(response->body);
  if (!object.ok()) co_return object.error();
  auto text = requiredString(*object, "text");
  if (!text.ok()) co_return text.error();
  auto rawText = requiredString(*object, "rawText");
  if (!rawText.ok()) co_return rawText.error();
  co_return TranscribeResponse{std::move(*text), std::move(*rawText)};
}

Task<Result<std::string>> APIService::transform(std::string text, std::string systemPrompt) {
  // The key never goes with a transformation.
  auto body = writeJSON({{"system", systemPrompt}, {"user", text}});
  if (!body.ok()) co_return body.error();
  log(LogLevel::INFO, LogCategory::API, "Transform request: " + characterCount(text) + " chars");
  auto response = co_await send(std::string("/api/voxlet/transform"), std::string("application/json"), std::move(*body),
                                kTextTimeout, std::string_view("Transform"), false);
  co_return textOf(response);
}

Task<Result<std::string>> APIService::correct(std::string text, std::string appContext) {
  auto key = groqApiKey();
  nlohmann::json object = {{"system", punctuationPrompt(appContext)}, {"user", text}};
  if (key) object["apiKey"] = *key;
  auto body = writeJSON(object);
  if (!body.ok()) co_return body.error();
  log(LogLevel::INFO, LogCategory::API, "Correct request: " + characterCount(text) + " chars");
  auto response = co_await send(std::string("/api/voxlet/correct"), std::string("application/json"), std::move(*body),
                                kTextTimeout, std::string_view("Correct"), key.has_value());
  co_return textOf(response);
}

const std::string& APIService::basePunctuationPrompt() {
  static const std::string prompt =
      "You fix punctuation in speech transcripts. That's ALL you do.\n"
      "\n"
      "RULES:\n"
      "1. Add periods, commas, question marks where needed\n"
      "2. Fix capitalization at sentence starts\n"
      "3. NEVER delete any words\n"
      "4. NEVER add any words\n"
      "5. NEVER change any words\n"
      "6. NEVER add explanations or prefixes\n"
      "7. Output the text directly with no preamble\n"
      "\n"
      "Input: \"hello how are you doing today\"\n"
      "Output: Hello, how are you doing today?\n"
      "\n"
      "Input: \"i went to the store and bought milk\"\n"
      "Output: I went to the store and bought milk.";
  return prompt;
}

std::optional<std::string_view> APIService::contextHint(std::string_view appContext) {
  if (appContext == "code") return "This is code or a terminal command. Preserve technical terms exactly.";
  if (appContext == "email") return "This is an email. Keep it professional and well-structured.";
  if (appContext == "chat") return "This is a chat message. Keep it conversational and brief.";
  if (appContext == "notes") return "This is a note. Preserve the original structure.";
  if (appContext == "search") return "This is a search query. Keep it concise.";
  if (appContext == "social") return "This is a social media post. Keep the tone casual.";
  return std::nullopt;  // "general" and texts that name no category
}

std::string APIService::punctuationPrompt(std::string_view appContext) {
  auto hint = contextHint(appContext);
  if (!hint) return basePunctuationPrompt();
  return basePunctuationPrompt() + "\n\nContext hint: " + std::string(*hint);
}

}  // namespace voxlet
