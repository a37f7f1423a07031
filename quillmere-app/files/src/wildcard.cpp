#include "quillmere-app/files/src/wildcard.hpp"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

// The matcher is a set of states over the pattern's tokens, one token per pattern character.
enum class TokenKind : std::uint8_t {
  Literal,
  Star,            // "*": any run of characters
  StarBeforeDot,   // "*" before ".": any run that stays before the name's last dot
  Question,        // "?": one character other than ".", or nothing before a dot or at the end
  Dot,             // "." before a wildcard or at the end: a dot, or nothing at the end
};

struct Token {
  TokenKind kind;
  char32_t literal;
};

// Simple upper case: one character for one, so a letter whose upper case is longer (ß) stays.
std::vector<char32_t> folded(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    chars.push_back(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c.code_point))));
    pos += c.length;
  }
  return chars;
}

std::vector<Token> tokenize(const std::vector<char32_t>& pattern) {
  std::vector<Token> tokens;
  tokens.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char32_t c = pattern[i];
    const bool has_next = i + 1 < pattern.size();
    const char32_t next = has_next ? pattern[i + 1] : 0;
    if (c == U'*') tokens.push_back({has_next && next == U'.' ? TokenKind::StarBeforeDot : TokenKind::Star, 0});
    else if (c == U'?') tokens.push_back({TokenKind::Question, 0});
    else if (c == U'.' && (!has_next || next == U'*' || next == U'?')) tokens.push_back({TokenKind::Dot, 0});
    else tokens.push_back({TokenKind::Literal, c});
  }
  return tokens;
}

class Matcher {
public:
  Matcher(std::vector<Token> tokens, std::vector<char32_t> name) : tokens_(std::move(tokens)), name_(std::move(name)) {
    for (std::size_t i = 0; i < name_.size(); ++i)
      if (name_[i] == U'.') last_dot_ = i;
  }

  bool run() {
    const std::size_t n = tokens_.size();
    std::vector<char> current(n + 1, 0);
    std::vector<char> next(n + 1, 0);
    current[0] = 1;
    empty_moves(current, 0);
    for (std::size_t i = 0; i < name_.size(); ++i) {
      std::fill(next.begin(), next.end(), 0);
      const char32_t c = name_[i];
      for (std::size_t j = 0; j < n; ++j) {
        if (!current[j]) continue;
        const Token& token = tokens_[j];
        switch (token.kind) {
          case TokenKind::Literal: if (c == token.literal) next[j + 1] = 1; break;
          case TokenKind::Star: next[j] = 1; break;
          case TokenKind::StarBeforeDot: if (!at_or_after_last_dot(i)) next[j] = 1; break;
          case TokenKind::Question: if (c != U'.') next[j + 1] = 1; break;
          case TokenKind::Dot: if (c == U'.') next[j + 1] = 1; break;
        }
      }
      empty_moves(next, i + 1);
      current.swap(next);
    }
    return current[n] != 0;
  }

private:
  bool at_or_after_last_dot(std::size_t i) const { return last_dot_ != kNoDot && i >= last_dot_; }

  // Moves that consume nothing, in increasing state order so a chain of them is followed in one pass.
  void empty_moves(std::vector<char>& states, std::size_t consumed) const {
    const bool at_end = consumed >= name_.size();
    for (std::size_t j = 0; j < tokens_.size(); ++j) {
      if (!states[j]) continue;
      switch (tokens_[j].kind) {
        case TokenKind::Star: states[j + 1] = 1; break;
        case TokenKind::StarBeforeDot:
          if (!(last_dot_ != kNoDot && last_dot_ < consumed)) states[j + 1] = 1;
          break;
        case TokenKind::Question:
          if (at_end || name_[consumed] == U'.') states[j + 1] = 1;
          break;
        case TokenKind::Dot: if (at_end) states[j + 1] = 1; break;
        case TokenKind::Literal: break;
      }
    }
  }

  static constexpr std::size_t kNoDot = static_cast<std::size_t>(-1);
  std::vector<Token> tokens_;
  std::vector<char32_t> name_;
  std::size_t last_dot_ = kNoDot;
};

}  // namespace

bool matches_dos_wildcard(std::string_view pattern, std::string_view name) {
  return Matcher(tokenize(folded(pattern)), folded(name)).run();
}

}  // namespace quillmere::app
