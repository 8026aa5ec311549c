// Text helpers and the in-memory encoding of secrets.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringUtil.h"

namespace {

using namespace Nimbulon::Common;

TEST(StringUtilEncode, RoundTripsEveryByteString) {
  // The fixed seed makes each run try the same strings, so a failure can be repeated.
  std::mt19937 rng(20130320);
  std::uniform_int_distribution<int> byte(0, 255);
  // The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19, so short strings
  // are covered densely and long ones sparsely.
  for (size_t length = 0; length < 300; length += 1 + length / 8) {
    for (int repeat = 0; repeat < 5; ++repeat) {
      std::string clear;
      for (size_t i = 0; i < length; ++i) clear += static_cast<char>(byte(rng));
      // A zero byte in the middle catches any code that treats the text as a C string and stops
      // there.
      if (length > 2) clear[length / 2] = '\0';
      std::string encoded = StringUtil::encode(clear);
      EXPECT_EQ(StringUtil::decode(encoded), clear) << "length " << length;
      EXPECT_EQ(encoded.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

TEST(StringUtilEncode, EncodedTextDoesNotShowTheClearText) {
  const std::string secret = "my-account-api-key-0123456789";
  std::string encoded = StringUtil::encode(secret);
  EXPECT_EQ(encoded.find(secret), std::string::npos);
  std::string hexOfSecret;
  // Unsigned, so that the shift yields an index from 0 to 15 whatever the byte; 'm' (0x6D) becomes
  // "6d".
  for (unsigned char c : secret) {
    static const char digits[] = "0123456789abcdef";
    hexOfSecret += digits[c >> 4];
    hexOfSecret += digits[c & 15];
  }
  EXPECT_EQ(encoded.find(hexOfSecret), std::string::npos) << "not a plain hex dump";
  // Equal secrets give different encodings, so encoded texts cannot be compared for equality;
  // decode them first.
  EXPECT_NE(StringUtil::encode(secret), encoded) << "each encoding uses a fresh nonce";
  EXPECT_EQ(StringUtil::encode(""), "");
  EXPECT_EQ(StringUtil::decode(""), "");
}

// Covers non-hex characters and odd lengths (15 digits in the second). The failure result is the
// empty string, which is also what an encoded empty string decodes to.
TEST(StringUtilEncode, GarbageDecodesToNothing) {
  for (const char* garbage : {"zz", "0123456789abcde", "0123456789abcdefg", "xyz0123456789abcdef00"})
    EXPECT_EQ(StringUtil::decode(garbage), "") << garbage;
}

TEST(StringUtil, Trim) {
  const struct {
    const char* in;
    // Spaces, tabs, CR and LF go from the ends only; a vertical tab stays, although isspace counts
    // it.
    const char* out;
  } cases[] = {{"", ""}, {"  ", ""}, {" a ", "a"}, {"\t\r\na b\r\n", "a b"}, {"x", "x"}, {"\va\v", "\va\v"}};
  for (const auto& c : cases) EXPECT_EQ(StringUtil::trim(c.in), c.out) << c.in;
}

TEST(StringUtil, CompareIgnoringCase) {
  const struct {
    const char* a;
    const char* b;
    // Only ASCII letters fold: 0xE9 and 0xC9 differ by 0x20 as 'a' and 'A' do, yet stay unequal.
    int sign;
  } cases[] = {{"ipv6", "IPV6", 0}, {"", "", 0},   {"a", "B", -1}, {"B", "a", 1},
               {"ab", "A", 1},      {"A", "ab", -1}, {"\xE9", "\xC9", 1}};
  for (const auto& c : cases) {
    int r = StringUtil::compareIgnoreCase(c.a, c.b);
    // Reduces r to -1, 0 or 1, since only its sign is checked.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(StringUtil::equalIgnoreCase(c.a, c.b), c.sign == 0);
  }
}

TEST(StringUtil, ContainsAny) {
  // A set of single characters, not a substring: the space at its end is what rejects "my
  // container".
  const std::string forbidden = "\\/:?|*\"<>[]{}~`@#$%^&()+=, ";
  EXPECT_TRUE(StringUtil::containsAny("my container", forbidden));
  EXPECT_TRUE(StringUtil::containsAny("a,b", forbidden));
  EXPECT_FALSE(StringUtil::containsAny("my-container_1.x", forbidden));
  EXPECT_FALSE(StringUtil::containsAny("abc", ""));
  EXPECT_FALSE(StringUtil::containsAny("", "abc"));
}

struct TokenCase {
  const char* name;
  const char* text;
  const char* delimiters;
  bool keepEmpty;
  std::vector<std::string> tokens;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TokenCase.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Tokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, Split) {
  const auto& c = GetParam();
  // The existing entry shows that getTokens appends, and that its count covers only the new
  // tokens.
  std::vector<std::string> tokens = {"already-there"};
  size_t n = Tokenizer(c.text, c.delimiters).getTokens(tokens, c.keepEmpty);
  EXPECT_EQ(n, c.tokens.size());
  std::vector<std::string> expected = {"already-there"};
  expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
  EXPECT_EQ(tokens, expected);
}

// With empties kept, two delimiters alone give three tokens, but empty text gives none. The names
// become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Tokenizer, Tokens,
    ::testing::Values(
        TokenCase{"DropsEmpty", "a;;b", ";", false, {"a", "b"}},
        TokenCase{"KeepsEmpty", "a,,b", ",", true, {"a", "", "b"}},
        TokenCase{"KeepsEmptyAtBothEnds", ",a,", ",", true, {"", "a", ""}},
        TokenCase{"DropsEmptyAtBothEnds", ";a;", ";", false, {"a"}},
        TokenCase{"AnyOfSeveralDelimiters", "a\r\nb\nc", "\r\n", false, {"a", "b", "c"}},
        TokenCase{"NoDelimiterFound", "abc", ",", true, {"abc"}},
        TokenCase{"NoDelimiters", "a,b", "", false, {"a,b"}},
        TokenCase{"EmptyTextKeepingEmpty", "", ",", true, {}},
        TokenCase{"EmptyTextDroppingEmpty", "", ",", false, {}},
        TokenCase{"OnlyDelimitersKeepingEmpty", ",,", ",", true, {"", "", ""}},
        TokenCase{"OnlyDelimitersDroppingEmpty", ";;", ";", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
