// UTF-8 checked in pieces, as a record read piece by piece is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.h"

namespace {

// Well-formed texts, texts cut inside a sequence, and ill-formed sequences of every kind.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = {
      "",
      "plain ascii",
      "caf\xC3\xA9",
      "\xE2\x82\xAC and \xF0\x9F\x98\x80",
      "\xC3",                  // cut after a two-byte lead
      "ab\xE2\x82",            // cut inside a three-byte sequence
      "\xF0\x9F\x98",          // cut inside a four-byte sequence
      "\xC3(",                 // a lead followed by no continuation
      "\xED\xA0\x80",          // a surrogate
      "\xC0\xAF",              // an overlong form
      "\xE0\x80\x80",          // another
      "\xF4\x90\x80\x80",      // beyond U+10FFFF
      "a\xFF" "b",
      "\x80 lone continuation",
      "\xF0\x9F\x98\x80\x80",  // one continuation too many
  };
  return all;
}

TEST(Utf8Check, WhereverTheTextIsCutTheVerdictIsTheWholeTexts) {
  for (const std::string& text : texts()) {
    const bool whole = qv::is_valid_utf8(text);
    for (size_t first = 0; first <= text.size(); ++first) {
      for (size_t second = first; second <= text.size(); ++second) {
        qv::Utf8Check check;
        check.feed(std::string_view(text).substr(0, first));
        check.feed(std::string_view(text).substr(first, second - first));
        check.feed(std::string_view(text).substr(second));
        EXPECT_EQ(check.valid(), whole) << "cut at " << first << " and " << second << " of " << text;
      }
    }
    qv::Utf8Check bytes;
    for (const char c : text) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.valid(), whole) << "byte by byte: " << text;
  }
}

// An ill-formed piece spoils what comes after it, however well formed.
TEST(Utf8Check, OnceIllFormedAlwaysIllFormed) {
  qv::Utf8Check check;
  check.feed("ok \xC3");
  check.feed("(");
  check.feed("\xC3\xA9 fine again");
  EXPECT_FALSE(check.valid());
}

}  // namespace
