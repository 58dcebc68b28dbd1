// Status code text: the registered phrases and the fallback for the rest.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/status.hpp"

namespace net = lumenarch::net;

namespace {

// The text is the complete expected string, code included, so a wrong separator fails as well as a
// wrong phrase.
struct Case {
  unsigned code;
  std::string text;
};
// gtest finds this overload through the argument's type and shows the bare code for a failing case
// instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.code; }

class StatusText : public ::testing::TestWithParam<Case> {};

TEST_P(StatusText, CodeAndPhrase) { EXPECT_EQ(net::status_text(GetParam().code), GetParam().text); }

// These codes must stay in step with the list in the ReasonPhrase test below: this table fixes the
// wording, that one proves that no other code under 1000 has a phrase.
INSTANTIATE_TEST_SUITE_P(Registered, StatusText, ::testing::Values(
    Case{100, "100 Continue"}, Case{101, "101 Switching Protocols"}, Case{102, "102 Processing"},
    Case{103, "103 Early Hints"},
    Case{200, "200 OK"}, Case{201, "201 Created"}, Case{202, "202 Accepted"},
    Case{203, "203 Non-Authoritative Information"}, Case{204, "204 No Content"},
    Case{205, "205 Reset Content"}, Case{206, "206 Partial Content"}, Case{207, "207 Multi-Status"},
    Case{208, "208 Already Reported"}, Case{226, "226 IM Used"},
    Case{300, "300 Multiple Choices"}, Case{301, "301 Moved Permanently"}, Case{302, "302 Found"},
    Case{303, "303 See Other"}, Case{304, "304 Not Modified"}, Case{305, "305 Use Proxy"},
    Case{307, "307 Temporary Redirect"}, Case{308, "308 Permanent Redirect"},
    Case{400, "400 Bad Request"}, Case{401, "401 Unauthorized"}, Case{402, "402 Payment Required"},
    Case{403, "403 Forbidden"}, Case{404, "404 Not Found"}, Case{405, "405 Method Not Allowed"},
    Case{406, "406 Not Acceptable"}, Case{407, "407 Proxy Authentication Required"},
    Case{408, "408 Request Timeout"}, Case{409, "409 Conflict"}, Case{410, "410 Gone"},
    Case{411, "411 Length Required"}, Case{412, "412 Precondition Failed"},
    Case{413, "413 Content Too Large"}, Case{414, "414 URI Too Long"},
    Case{415, "415 Unsupported Media Type"}, Case{416, "416 Range Not Satisfiable"},
    Case{417, "417 Expectation Failed"}, Case{418, "418 I'm a teapot"},
    Case{421, "421 Misdirected Request"}, Case{422, "422 Unprocessable Content"},
    Case{423, "423 Locked"}, Case{424, "424 Failed Dependency"}, Case{425, "425 Too Early"},
    Case{426, "426 Upgrade Required"}, Case{428, "428 Precondition Required"},
    Case{429, "429 Too Many Requests"}, Case{431, "431 Request Header Fields Too Large"},
    Case{451, "451 Unavailable For Legal Reasons"},
    Case{500, "500 Internal Server Error"}, Case{501, "501 Not Implemented"},
    Case{502, "502 Bad Gateway"}, Case{503, "503 Service Unavailable"},
    Case{504, "504 Gateway Timeout"}, Case{505, "505 HTTP Version Not Supported"},
    Case{506, "506 Variant Also Negotiates"}, Case{507, "507 Insufficient Storage"},
    Case{508, "508 Loop Detected"}, Case{510, "510 Not Extended"},
    Case{511, "511 Network Authentication Required"}));

// Most of these sit right beside registered codes or in gaps between them, such as 209 after 208,
// or 306 between 305 and 307. 0 shows that the number is not padded to three digits, and 1404 that
// it is not matched by its last three. UINT_MAX shows that the full unsigned range is printed
// without turning negative.
INSTANTIATE_TEST_SUITE_P(Unknown, StatusText, ::testing::Values(
    Case{0, "0 <unknown status code>"}, Case{99, "99 <unknown status code>"},
    Case{104, "104 <unknown status code>"}, Case{199, "199 <unknown status code>"},
    Case{209, "209 <unknown status code>"}, Case{299, "299 <unknown status code>"},
    Case{306, "306 <unknown status code>"}, Case{309, "309 <unknown status code>"},
    Case{419, "419 <unknown status code>"}, Case{420, "420 <unknown status code>"},
    Case{427, "427 <unknown status code>"}, Case{430, "430 <unknown status code>"},
    Case{509, "509 <unknown status code>"}, Case{512, "512 <unknown status code>"},
    Case{599, "599 <unknown status code>"}, Case{600, "600 <unknown status code>"},
    Case{1404, "1404 <unknown status code>"},
    Case{UINT_MAX, std::to_string(UINT_MAX) + " <unknown status code>"}));

// No code outside the table above has a phrase: the lists are exhaustive.
TEST(ReasonPhrase, OnlyRegisteredCodesHaveOne) {
  // Must stay in ascending order without duplicates, because the loop below collects codes from
  // low to high and the two vectors are compared element by element.
  const std::vector<unsigned> registered = {
      100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305,
      307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417,
      418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508,
      510, 511};
  std::vector<unsigned> with_phrase;
  // Covers every number of up to three digits; the larger ones are sampled by the Unknown cases
  // above.
  for (unsigned code = 0; code < 1000; ++code) {
    const auto phrase = net::reason_phrase(code);
    // An empty optional marks a code without a phrase. Such codes are left out of the result, so a
    // missing registration shows up as a difference in the final comparison.
    if (!phrase) continue;
    with_phrase.push_back(code);
    EXPECT_FALSE(phrase->empty()) << code;
    // Ties the two functions together: the text must be built from the same phrase, joined to the
    // code by one space.
    EXPECT_EQ(net::status_text(code), std::to_string(code) + " " + std::string(*phrase));
  }
  // Comparing whole vectors catches both directions, a registered code that lost its phrase and an
  // unregistered one that gained one.
  EXPECT_EQ(with_phrase, registered);
}

}  // namespace
