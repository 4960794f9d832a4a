#include "cloud/api_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/linux/net/curl_url_session.h"
#include "support/log_capture.h"
#include "support/raw_tcp_server.h"
#include "support/test_certificates.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"
#include "cloud/multipart_form_builder.h"

namespace voxlet {
namespace {

using testing::ConnectionScript;
using testing::RawTcpServer;

const std::string kSecretKey = "sk-test-SECRET-4242";

// A 44-byte "WAV" with a NUL and high bytes, so nothing treats it as text.
std::string fakeWav() {
  std::string wav = "RIFF";
  for (int i = 0; i < 40; ++i) wav.push_back(static_cast<char>(i * 37));
  return wav;
}

// 8-4-4-4-12 upper-case hexadecimal digits.
bool isUpperCaseUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string ok(const std::string& json) { return ConnectionScript::httpResponse(200, "OK", json); }

// Splits a recorded request into head lines and body.
struct Recorded {
  std::vector<std::string> lines;
  std::string body;
  explicit Recorded(const std::string& request) {
    size_t blank = request.find("\r\n\r\n");
    body = request.substr(blank + 4);
    std::string head = request.substr(0, blank);
    size_t pos = 0;
    while (true) {
      size_t end = head.find("\r\n", pos);
      lines.push_back(head.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 2;
    }
  }
  std::string boundary() const {
    const std::string prefix = "Content-Type: multipart/form-data; boundary=";
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return {};
  }
};

class APIServiceTest : public ::testing::Test {
 protected:
  APIServiceTest()
      : http_(CurlUrlSession::factory(CurlSessionOptions{testing::sharedTestTlsMaterial().authority.certificate}),
              executor_),
        settings_(defaults_, secrets_),
        api_(http_, settings_, executor_) {
    api_.setBaseURL("http://127.0.0.1:" + std::to_string(server_.port()));
  }

  template <typename T>
  Result<T> run(Task<Result<T>> task) {
    return testing::runTask(executor_, std::move(task));
  }

  Recorded lastRequest() const {
    auto all = server_.requests();
    EXPECT_FALSE(all.empty());
    return Recorded(all.empty() ? std::string("\r\n\r\n") : all.back());
  }

  testing::VirtualTimeExecutor executor_;
  HTTPClient http_;
  UserDefaults defaults_;
  MemorySecretStore secrets_;
  AppSettings settings_;
  APIService api_;
  RawTcpServer server_;
};

TEST_F(APIServiceTest, SttSendsTheExactMultipartRequestWithAndWithoutKey) {
  const std::string wav = fakeWav();
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "with key" : "without key");
    api_.setGroqApiKey(withKey ? kSecretKey : "");
    server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"Hello there.\",\"extra\":1}")));
    auto text = run(api_.stt(wav));
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, "Hello there.");

    const std::string request = server_.requests().back();
    Recorded recorded(request);
    const std::string b = recorded.boundary();
    EXPECT_TRUE(isUpperCaseUUID(b)) << b;
    std::string body;
    if (withKey) body += "--" + b + "\r\nContent-Disposition: form-data; name=\"apiKey\"\r\n\r\n" + kSecretKey + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n";
    body += "--" + b + "--\r\n";
    EXPECT_EQ(request, "POST /api/voxlet/stt HTTP/1.1\r\n"
                       "Host: 127.0.0.1\r\n"
                       "Accept: */*\r\n"
                       "Content-Type: multipart/form-data; boundary=" + b + "\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n"
                       "\r\n" + body);
  }
}

TEST_F(APIServiceTest, CorrectSendsCompactJSONWithTheKeyAndTransformNeverDoes) {
  api_.setGroqApiKey(kSecretKey);
  server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"Fixed, text.\"}")));
  auto corrected = run(api_.correct("fixed text", "code"));
  ASSERT_TRUE(corrected.ok()) << corrected.error().message;
  EXPECT_EQ(*corrected, "Fixed, text.");
  Recorded correct = lastRequest();
  EXPECT_EQ(correct.lines, (std::vector<std::string>{"POST /api/voxlet/correct HTTP/1.1", "Host: 127.0.0.1",
                                                     "Accept: */*", "Content-Type: application/json",
                                                     "Content-Length: " + std::to_string(correct.body.size())}));
  auto json = nlohmann::json::parse(correct.body);
  EXPECT_EQ(json.dump(), correct.body) << "not compact";
  EXPECT_EQ(json, (nlohmann::json{{"system", APIService::punctuationPrompt("code")},
                                  {"user", "fixed text"},
                                  {"apiKey", kSecretKey}}));

  server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"Rewritten\"}")));
  auto transformed = run(api_.transform("some text", "Be formal."));
  ASSERT_TRUE(transformed.ok());
  EXPECT_EQ(*transformed, "Rewritten");
  Recorded transform = lastRequest();
  EXPECT_EQ(transform.lines[0], "POST /api/voxlet/transform HTTP/1.1");
  EXPECT_EQ(nlohmann::json::parse(transform.body), (nlohmann::json{{"system", "Be formal."}, {"user", "some text"}}));

  api_.setGroqApiKey("");
  server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"x\"}")));
  ASSERT_TRUE(run(api_.correct("x", "general")).ok());
  EXPECT_EQ(nlohmann::json::parse(lastRequest().body),
            (nlohmann::json{{"system", APIService::punctuationPrompt("general")}, {"user", "x"}}));
}

// An answer's text goes to the desktop: a "\u0000" in it is left out (it
// would end the text there while the counts go on past it), on every road.
TEST_F(APIServiceTest, ANulInAnAnswersTextIsLeftOut) {
  const std::string answer = "{\"text\":\"Dear Ann,\\u0000 Rewritten.\",\"rawText\":\"a\\u0000b\"}";
  for (int i = 0; i < 4; ++i) server_.enqueue(ConnectionScript::answer(ok(answer)));
  auto transformed = run(api_.transform("Hello world", "Be formal."));
  auto corrected = run(api_.correct("Hello world", "general"));
  auto stt = run(api_.stt(fakeWav()));
  auto both = run(api_.transcribe(fakeWav(), "general", PunctuationCorrection::on));
  ASSERT_TRUE(transformed.ok() && corrected.ok() && stt.ok() && both.ok());
  for (const std::string* text : {&*transformed, &*corrected, &*stt, &both->text})
    EXPECT_EQ(*text, "Dear Ann, Rewritten.");
  EXPECT_EQ(both->rawText, "ab");
}

TEST_F(APIServiceTest, TranscribeSendsTheCorrectFlagAndSystemPromptParts) {
  const std::string wav = fakeWav();
  api_.setGroqApiKey(kSecretKey);
  for (auto correction : {PunctuationCorrection::off, PunctuationCorrection::on}) {
    bool on = correction == PunctuationCorrection::on;
    server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"Hi, there.\",\"rawText\":\"hi there\"}")));
    auto result = run(api_.transcribe(wav, "email", correction));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->text, "Hi, there.");
    EXPECT_EQ(result->rawText, "hi there");

    Recorded recorded = lastRequest();
    EXPECT_EQ(recorded.lines[0], "POST /api/voxlet/transcribe HTTP/1.1");
    MultipartFormBuilder expected(recorded.boundary());
    expected.addField("apiKey", kSecretKey);
    expected.addField("correct", on ? "true" : "false");
    if (on) expected.addField("system", APIService::punctuationPrompt("email"));
    expected.addFile("file", "audio.wav", "audio/wav", wav);
    EXPECT_EQ(recorded.body, expected.build());
  }
  EXPECT_TRUE(APIService::punctuationPrompt("email")
                  .ends_with("\n\nContext hint: This is an email. Keep it professional and well-structured."));
}

// The README's "Cloud API" section is what a server must implement: every
// path the client posts to, every field it sends and every answer member it
// reads is named there.
TEST_F(APIServiceTest, TheReadmeNamesEveryRequestFieldAndAnswer) {
  std::ifstream file(testing::sourceDir() / "README.md");
  std::stringstream readme;
  readme << file.rdbuf();
  const std::string all = readme.str();
  const size_t start = all.find("\n### Cloud API\n");
  ASSERT_NE(start, std::string::npos) << "no Cloud API section";
  const size_t end = all.find("\n#", start + 1);
  const std::string section = all.substr(start, end - start);

  api_.setGroqApiKey(kSecretKey);
  const std::string answer = "{\"text\":\"a\",\"rawText\":\"b\"}";
  for (int i = 0; i < 4; ++i) server_.enqueue(ConnectionScript::answer(ok(answer)));
  ASSERT_TRUE(run(api_.stt(fakeWav())).ok());
  ASSERT_TRUE(run(api_.transcribe(fakeWav(), "general", PunctuationCorrection::on)).ok());
  ASSERT_TRUE(run(api_.correct("x", "general")).ok());
  ASSERT_TRUE(run(api_.transform("x", "p")).ok());
  ASSERT_EQ(server_.requests().size(), 4u);
  for (const std::string& request : server_.requests()) {
    Recorded recorded(request);
    const std::string line = recorded.lines[0];
    const std::string path = line.substr(5, line.find(' ', 5) - 5);
    SCOPED_TRACE(path);
    EXPECT_NE(section.find("`" + path + "`"), std::string::npos);
    std::vector<std::string> fields;
    if (!recorded.boundary().empty()) {
      for (size_t at = recorded.body.find("name=\""); at != std::string::npos;
           at = recorded.body.find("name=\"", at + 1)) {
        const size_t from = at + 6;
        fields.push_back(recorded.body.substr(from, recorded.body.find('"', from) - from));
      }
      EXPECT_NE(section.find("multipart/form-data"), std::string::npos);
    } else {
      const auto json = nlohmann::json::parse(recorded.body);
      for (const auto& item : json.items()) fields.push_back("\"" + item.key() + "\"");
    }
    ASSERT_FALSE(fields.empty());
    for (const auto& field : fields) EXPECT_NE(section.find(field), std::string::npos) << field;
  }
  for (const char* member : {"{\"text\": \"...\"}", "\"rawText\"", "{\"error\": \"<message>\"}"})
    EXPECT_NE(section.find(member), std::string::npos) << member;
}

TEST_F(APIServiceTest, AnswerStatusTable) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expectedText;   // success when not empty
    std::string expectedError;  // description otherwise
    std::optional<APIError::Kind> kind;
    int status = 0;
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::vector<Case> cases = {
      {"200", ok("{\"text\":\"A sentence.\"}"), "A sentence.", "", std::nullopt},
      {"201 with an error body", ConnectionScript::httpResponse(201, "Created", "{\"error\":\"created?\"}"), "", "created?",
       APIError::Kind::serverError},
      {"201 with a text body", ConnectionScript::httpResponse(201, "Created", "{\"text\":\"x\"}"), "", "HTTP error: 201",
       APIError::Kind::httpError, 201},
      {"401 without error body", ConnectionScript::httpResponse(401, "Unauthorized", "denied", "text/plain"), "",
       "HTTP error: 401", APIError::Kind::httpError, 401},
      {"429 with error body", ConnectionScript::httpResponse(429, "Too Many Requests", "{\"error\":\"Slow down\"}"), "",
       "Slow down", APIError::Kind::serverError},
      {"429 without error body", ConnectionScript::httpResponse(429, "Too Many Requests", "{}"), "", "HTTP error: 429",
       APIError::Kind::httpError, 429},
      {"500 with error body", ConnectionScript::httpResponse(500, "Internal", "{\"error\":\"Model crashed\"}"), "",
       "Model crashed", APIError::Kind::serverError},
      {"502 html", ConnectionScript::httpResponse(502, "Bad Gateway", html, "text/html"), "", "HTTP error: 502",
       APIError::Kind::httpError, 502},
      {"200 not JSON", ok("<html/>"), "", "Cannot read the server's answer: it is not JSON", std::nullopt},
      {"200 without text", ok("{\"txt\":\"x\"}"), "", "Cannot read the server's answer: member \"text\" is missing",
       std::nullopt},
      {"200 text not a string", ok("{\"text\":5}"), "",
       "Cannot read the server's answer: member \"text\" is not a string", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(ConnectionScript::answer(c.answer));
    auto text = run(api_.stt(fakeWav()));
    if (!c.expectedText.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().message;
      EXPECT_EQ(*text, c.expectedText);
      continue;
    }
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, c.expectedError);
    auto apiError = apiErrorOf(text.error());
    ASSERT_EQ(apiError.has_value(), c.kind.has_value());
    if (apiError) {
      EXPECT_EQ(apiError->kind, *c.kind);
      EXPECT_EQ(apiError->statusCode, c.status);
    }
  }

  server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"only text\"}")));
  auto transcribed = run(api_.transcribe(fakeWav(), "general", PunctuationCorrection::off));
  ASSERT_FALSE(transcribed.ok());
  EXPECT_EQ(transcribed.error().message, "Cannot read the server's answer: member \"rawText\" is missing");
  EXPECT_EQ(transcribed.error().code, static_cast<int>(APIErrorCode::decodingFailed));
}

TEST_F(APIServiceTest, WithoutAnAddressNothingIsSentAndTheErrorSaysWhatToSet) {
  api_.setGroqApiKey(kSecretKey);
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "emptied address" : "no address");
    if (stored) api_.setBaseURL("");
    else defaults_.remove(APIService::kBaseURLDefaultsKey);
    EXPECT_EQ(api_.baseURL(), "");
    auto stt = run(api_.stt(fakeWav()));
    auto transcribed = run(api_.transcribe(fakeWav(), "general", PunctuationCorrection::on));
    auto transformed = run(api_.transform("text", "prompt"));
    auto corrected = run(api_.correct("text", "general"));
    for (const Error* error : {stt.ok() ? nullptr : &stt.error(), transcribed.ok() ? nullptr : &transcribed.error(),
                               transformed.ok() ? nullptr : &transformed.error(),
                               corrected.ok() ? nullptr : &corrected.error()}) {
      ASSERT_NE(error, nullptr) << "an operation succeeded without an address";
      EXPECT_EQ(error->code, static_cast<int>(APIErrorCode::notConfigured));
      EXPECT_NE(error->message.find("No cloud API address is set"), std::string::npos) << error->message;
      // The fix is the Settings field, which applies at once: no file, no restart.
      EXPECT_NE(error->message.find("API URL"), std::string::npos) << error->message;
      EXPECT_EQ(error->message.find("defaults.json"), std::string::npos) << error->message;
      EXPECT_EQ(error->message.find("restart"), std::string::npos) << error->message;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(APIServiceTest, BaseURLIsJoinedWithoutTouchingSlashes) {
  api_.setBaseURL("");
  EXPECT_EQ(defaults_.stringForKey(APIService::kBaseURLDefaultsKey), std::optional<std::string>(""));

  api_.setBaseURL("http://127.0.0.1:" + std::to_string(server_.port()) + "/");
  server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"t\"}")));
  ASSERT_TRUE(run(api_.stt(fakeWav())).ok());
  EXPECT_EQ(lastRequest().lines[0], "POST //api/voxlet/stt HTTP/1.1");

  api_.setBaseURL("not a url");
  auto bad = run(api_.correct("x", "general"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Invalid URL");
}

TEST_F(APIServiceTest, TheKeyNeverTravelsInTheClearToARemoteHostNorReachesTheLog) {
  testing::LogCapture logs;
  api_.setGroqApiKey(kSecretKey);
  api_.setBaseURL("http://api.voxlet.test:8080");
  auto refused = run(api_.stt(fakeWav()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, static_cast<int>(APIErrorCode::insecureKey));
  auto refusedCorrect = run(api_.correct("x", "general"));
  ASSERT_FALSE(refusedCorrect.ok());
  EXPECT_EQ(refusedCorrect.error().code, static_cast<int>(APIErrorCode::insecureKey));

  // Over TLS the key goes along.
  const auto& tls = testing::sharedTestTlsMaterial();
  RawTcpServer secure(RawTcpServer::TlsFiles{tls.localhost.certificateChain, tls.localhost.privateKey});
  secure.enqueue(ConnectionScript::answer(ok("{\"text\":\"secure\"}")));
  api_.setBaseURL(secure.url("", "localhost"));
  auto text = run(api_.stt(fakeWav()));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "secure");
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_NE(secure.requests()[0].find(kSecretKey), std::string::npos);

  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
  EXPECT_TRUE(logs.contains("STT request: 44 bytes audio"));
}

TEST_F(APIServiceTest, LogsTheRequestAndCompletionLinesButNoCompletionOnTimeOut) {
  testing::LogCapture logs;
  server_.enqueue(ConnectionScript::answer(ConnectionScript::httpResponse(500, "E", "{\"error\":\"x\"}")));
  ASSERT_FALSE(run(api_.transcribe(fakeWav(), "general", PunctuationCorrection::on)).ok());
  EXPECT_TRUE(logs.contains("[API] Transcribe request: 44 bytes audio, correct=true"));
  EXPECT_TRUE(logs.contains("[API] Transcribe completed in 0.00s"));

  server_.enqueue(ConnectionScript::answer(ok("{\"text\":\"ok\"}")));
  ASSERT_TRUE(run(api_.transform("naïve café 🎙", "p")).ok());
  EXPECT_TRUE(logs.contains("[API] Transform request: 12 chars"));
  EXPECT_TRUE(logs.contains("[API] Transform completed in"));

  // Each operation times out at its own limit: 60 s for audio, 30 s for text.
  struct Case {
    std::string label;
    std::function<Task<Result<std::string>>()> start;
    Duration limit;
  };
  const std::vector<Case> cases = {
      {"STT", [&] { return api_.stt(fakeWav()); }, std::chrono::seconds(60)},
      {"Correct", [&] { return api_.correct("never answered", "general"); }, std::chrono::seconds(30)},
  };
  size_t requests = server_.requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.enqueue(ConnectionScript().readRequest().holdOpen());
    std::optional<Result<std::string>> result;
    spawn(executor_, c.start(), [&](Result<std::string> r) { result.emplace(std::move(r)); });
    executor_.runUntilIdle();
    ASSERT_TRUE(server_.waitForRequests(++requests));
    executor_.advance(c.limit - std::chrono::milliseconds(1));
    executor_.runUntilIdle();
    EXPECT_FALSE(result.has_value());
    executor_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(executor_.runUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().message, "Request timed out");
    EXPECT_FALSE(logs.contains(c.label + " completed"));
  }
  EXPECT_TRUE(logs.contains("[API] Correct request: 14 chars"));
}

TEST_F(APIServiceTest, ARequestThatCannotBeWrittenAsJSONIsNeverSent) {
  auto result = run(api_.transform("bad \xff byte", "p"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, static_cast<int>(APIErrorCode::encodingFailed));
  EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST(PunctuationPromptTest, PromptAndHints) {
  const std::string& prompt = APIService::basePunctuationPrompt();
  EXPECT_EQ(prompt.size(), 491u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 15);
  EXPECT_TRUE(prompt.starts_with("You fix punctuation in speech transcripts. That's ALL you do.\n\nRULES:\n"));
  EXPECT_TRUE(prompt.ends_with("Output: I went to the store and bought milk."));
  for (auto context : {"general", "", "browser", "Code", "EMAIL"}) EXPECT_EQ(APIService::punctuationPrompt(context), prompt);
  const std::vector<std::pair<std::string, std::string>> hints = {
      {"code", "This is code or a terminal command. Preserve technical terms exactly."},
      {"email", "This is an email. Keep it professional and well-structured."},
      {"chat", "This is a chat message. Keep it conversational and brief."},
      {"notes", "This is a note. Preserve the original structure."},
      {"search", "This is a search query. Keep it concise."},
      {"social", "This is a social media post. Keep the tone casual."},
  };
  for (const auto& [context, hint] : hints)
    EXPECT_EQ(APIService::punctuationPrompt(context), prompt + "\n\nContext hint: " + hint);
}

TEST(MultipartFormBuilderTest, LayoutOfFieldsFilesAndClosing) {
  MultipartFormBuilder form("B0UND");
  EXPECT_EQ(form.build(), "--B0UND--\r\n");
  form.addField("correct", "true");
  form.addFile("file", "audio.wav", "audio/wav", std::string("\0\1", 2));
  EXPECT_EQ(form.parts().size(), 2u);
  EXPECT_EQ(form.build(), std::string("--B0UND\r\nContent-Disposition: form-data; name=\"correct\"\r\n\r\ntrue\r\n"
                                      "--B0UND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                                      "Content-Type: audio/wav\r\n\r\n") +
                              std::string("\0\1", 2) + "\r\n--B0UND--\r\n");
  EXPECT_NE(MultipartFormBuilder().boundary(), MultipartFormBuilder().boundary());
}

}  // namespace
}  // namespace voxlet
