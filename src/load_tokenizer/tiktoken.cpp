/*
 * Loads a .tiktoken rank file into a byte-level tokenizer and finds the default rank file.
 * load_tiktoken reads the whole file and checks that it is UTF-8. It then cuts the text line by
 * line with parse_tiktoken_line, which requires each line's rank to equal its line index, so the
 * token list ends up indexed by rank. build_from_ranks builds the Tokenizer from that list, and
 * "<|endoftext|>" is added with the first id past the ranks. Read and UTF-8 problems come back as
 * error reports, while malformed lines go to a failure routine that does not return.
 */
#include "load_tokenizer/tiktoken.h"

#include "util/base64.h"
#include "util/file.h"
#include "util/utf8.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bpe/added_tokens.h"
#include "bpe/tiktoken.h"

namespace vornalith {

// Every read failure on a rank file is built here, so all of them carry the same shape, with
// `where` recorded as the place.
ErrorReport tiktoken_read_error(std::string io_error, SourcePlace where) {
  return ErrorReport(std::move(io_error), where);
}

namespace {

// ---- Reading -------------------------------------------------------------------------------

Result<std::string> read_utf8_file(const std::string& path) {
  std::string text;
  FileReadFailure failure;
  // Only a failure to open the file gets the path added as context. A failure while reading keeps
  // just the system's text.
  if (!read_whole_file(path, text, failure)) {
    ErrorReport report = tiktoken_read_error(std::move(failure.text));
    if (failure.at_open) return std::move(report).context("Failed to read " + path);
    return report;
  }
  // A file that is not UTF-8 is refused as a whole, before any line is parsed.
  if (!valid_utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
    return tiktoken_read_error("stream did not contain valid UTF-8");
  return text;
}

// ---- Line parsing --------------------------------------------------------------------------

// UTF-8 forms of the characters with the Unicode White_Space property beyond ASCII.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Tab, line feed, vertical tab, form feed and carriage return (0x09-0x0D), plus the space.
bool is_ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space character `text` starts (or, with at_end, ends) with; 0 if none.
// The text is valid UTF-8, so a matching byte sequence is a whole character.
size_t white_space_at(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(at_end ? text.back() : text.front())) return 1;
  auto matches = [&](std::string_view ws) {
    return at_end ? text.ends_with(ws) : text.starts_with(ws);
  };
  for (std::string_view ws : kWideWhiteSpace) {
    if (matches(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_at(text, false)) text.remove_prefix(n);
  while (size_t n = white_space_at(text, true)) text.remove_suffix(n);
  return text;
}

// Decimal unsigned 32-bit number with an optional leading '+'. On failure returns the reason.
const char* parse_u32(std::string_view text, uint32_t& value) {
  // A lone "+" is kept and then fails as an invalid digit. The bound is checked after every digit,
  // so v stays below about 4.3e10 and cannot wrap; "4294967296" fails on its last digit.
  if (text.empty()) return "cannot parse integer from empty string";
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    v = v * 10 + uint64_t(c - '0');
    if (v > 0xFFFFFFFFull) return "number too large to fit in target type";
  }
  value = uint32_t(v);
  return nullptr;
}

[[noreturn]] void malformed_line(uint64_t index, const std::string& why) {
  internal_failure("malformed .tiktoken line for rank " + std::to_string(index) + ": " + why);
}

// ---- Default file --------------------------------------------------------------------------

constexpr size_t kPasswordBufferFallback = 512;  // when the system gives no maximum entry size

std::optional<std::string> home_directory() {
  // HOME is used when it is set and not empty. Otherwise the password entry of getuid() is read,
  // into a buffer sized by sysconf when the system reports a size.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  const long reported = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(reported > 0 ? size_t(reported) : kPasswordBufferFallback);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A nonzero return and a null result both mean there is no entry, and either one gives none.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  // An empty field names no directory; joining it would point into the working directory.
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

std::string join_path(std::string left, std::string_view right) {
  // A separator is added only when needed, so "/home/u/" and "/home/u" both join to
  // "/home/u/data".
  if (!left.empty() && left.back() != '/') left.push_back('/');
  left.append(right);
  return left;
}

}  // namespace

std::optional<std::string> parse_tiktoken_line(std::string_view& rest, uint64_t index) {
  // A file ending in a line feed stops here instead of producing an empty last line. An empty line
  // in the middle of the file has no space and is malformed.
  if (rest.empty()) return std::nullopt;
  std::string_view line;
  const size_t feed = rest.find('\n');
  if (feed == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
    // Only a carriage return right before a line feed is dropped here. On a last line without a
    // line feed, a trailing carriage return is removed later by the trim of the rank text.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }

  // The token is everything before the first space. The rank text after it is trimmed, so extra
  // white space around the rank is accepted.
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) malformed_line(index, "no space after the token");
  uint32_t rank = 0;
  if (const char* why = parse_u32(trim_white_space(line.substr(space + 1)), rank)) {
    malformed_line(index, std::string("bad rank: ") + why);
  }
  // Ranks must read 0, 1, 2 and so on in file order, which makes the vector index equal to the
  // rank.
  if (rank != index) equality_assertion_failure(rank, index);
  std::string token;
  if (auto why = decode_base64(line.substr(0, space), token)) {
    malformed_line(index, "bad base64 token: " + *why);
  }
  return token;
}

Result<Tokenizer> load_tiktoken(const std::string& path) {
  std::vector<std::string> tokens;
  {
    Result<std::string> text = read_utf8_file(path);
    if (!text) return std::move(text).error();
    std::string_view rest = text.value();
    // Reserves one slot per line feed, plus one for a possible last line without a line feed.
    tokens.reserve(size_t(std::count(rest.begin(), rest.end(), '\n')) + 1);
    for (uint64_t index = 0;; ++index) {
      std::optional<std::string> token = parse_tiktoken_line(rest, index);
      if (!token) break;
      tokens.push_back(std::move(*token));
    }
  }
  // The end-of-text id is the number of ranks, so 100 ranks (ids 0-99) give it id 100.
  const size_t end_of_text_id = tokens.size();
  Result<Tokenizer> t = build_from_ranks(std::move(tokens));
  if (!t) return t;
  // build_from_ranks keeps the token count below 2^32 - 1, so this id fits.
  add_special_token(t.value(), "<|endoftext|>", uint32_t(end_of_text_id));
  return t;
}

std::string default_tiktoken_path() {
  std::optional<std::string> home = home_directory();
  // Stops instead of returning a path relative to the working directory.
  if (!home) internal_failure("no home directory: HOME is not set and the user has no home entry");
  return join_path(join_path(std::move(*home), "data"), "tokenizers/r50k_base.tiktoken");
}

}  // namespace vornalith
