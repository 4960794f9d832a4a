// A seeded random run of malformed answers against the response reader:
// mutations of well-formed answers (plain, chunked, with headers) and pure
// noise. Under ASan/UBSan any out-of-bounds read or overflow aborts the run.

#include <gtest/gtest.h>

#include <random>

#include "cloud/http_message.h"

namespace voxlet {
namespace {

const std::vector<std::string> kSeeds = {
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"text\":\"hi\"}",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3;x=y\r\n:1}\r\n0\r\nT: v\r\n\r\n",
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n<html><body>Bad gateway</body></html>",
    "HTTP/1.0 +404  Not Found\r\nX: a:b:c\r\nX: d\r\n\r\n",
    "HTTP/1.1 429 Too Many\r\ntransfer-encoding: gzip, chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
};

const std::vector<std::string> kTokens = {"\r\n", "\r\n\r\n", ":", " ", "\t", "chunked", "Transfer-Encoding: ",
                                          "Content-Length: ", "0\r\n", "ffffffffffffffff", "-", "+", "\xc3",
                                          "\xe2\x82\xac", "\xff", std::string(1, '\0'), "HTTP/1.1 ", "999999999999"};

std::string mutate(std::string input, std::mt19937_64& random) {
  std::uniform_int_distribution<int> op(0, 6);
  int rounds = 1 + static_cast<int>(random() % 4);
  for (int r = 0; r < rounds; ++r) {
    size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (op(random)) {
      case 0:  // flip a byte
        if (!input.empty()) input[at % input.size()] = static_cast<char>(random());
        break;
      case 1:  // delete a span
        if (!input.empty()) input.erase(at % input.size(), 1 + random() % 8);
        break;
      case 2:  // insert a token
        input.insert(at, kTokens[random() % kTokens.size()]);
        break;
      case 3:  // truncate
        input.resize(at);
        break;
      case 4:  // duplicate a span
        if (!input.empty()) {
          size_t from = random() % input.size();
          input.insert(at, input.substr(from, 1 + random() % 16));
        }
        break;
      case 5:  // random bytes
        for (size_t i = 0, n = random() % 8; i < n; ++i) input.insert(input.begin() + static_cast<long>(at), static_cast<char>(random()));
        break;
      default:  // splice with another seed
        input = input.substr(0, at) + kSeeds[random() % kSeeds.size()].substr(random() % 20);
        break;
    }
  }
  return input;
}

TEST(ResponseParseFuzzTest, HundredThousandMalformedAnswersNeverCrash) {
  std::mt19937_64 random(20261213);
  size_t parsed = 0;
  size_t refused = 0;
  for (int i = 0; i < 100'000; ++i) {
    std::string input;
    if (i % 10 == 0) {
      input.resize(random() % 256);
      for (char& c : input) c = static_cast<char>(random());
    } else {
      input = mutate(kSeeds[static_cast<size_t>(i) % kSeeds.size()], random);
    }
    auto result = parseResponse(input);
    if (result.ok()) {
      ++parsed;
      // Whatever is accepted is internally consistent.
      ASSERT_LE(result->body.size(), input.size());
      ASSERT_NE(input.find("\r\n\r\n"), std::string::npos);
      (void)isBodyShorterThanDeclared(*result);
    } else {
      ++refused;
      ASSERT_EQ(result.error().message, "Invalid response");
    }
  }
  // Both paths were exercised.
  EXPECT_GT(parsed, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace voxlet
