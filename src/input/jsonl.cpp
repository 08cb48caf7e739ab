#include "input/jsonl.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vornalith {

bool blank_jsonl_line(const uint8_t* line, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
  }
  return true;
}

struct JsonlLineParser::Impl {
  simdjson::ondemand::parser parser;
  std::vector<uint8_t> padded;  // lines too close to the end of their buffer are copied here
};

JsonlLineParser::JsonlLineParser() : impl_(std::make_unique<Impl>()) {}
JsonlLineParser::~JsonlLineParser() = default;

std::optional<std::string_view> JsonlLineParser::lookup(const uint8_t* line, size_t len,
                                                        size_t readable_after,
                                                        std::string_view field,
                                                        std::string& reason) {
  const uint8_t* input = line;
  if (readable_after < simdjson::SIMDJSON_PADDING) {
    impl_->padded.resize(len + simdjson::SIMDJSON_PADDING);
    if (len > 0) std::memcpy(impl_->padded.data(), line, len);
    input = impl_->padded.data();
  }
  auto fail = [&](std::string text) -> std::optional<std::string_view> {
    reason = std::move(text);
    return std::nullopt;
  };
  auto described = [&](simdjson::error_code code) {
    return fail(simdjson::error_message(code));
  };
  simdjson::ondemand::document doc;
  if (auto e = impl_->parser.iterate(input, len, len + simdjson::SIMDJSON_PADDING).get(doc)) {
    return described(e);
  }
  simdjson::ondemand::object object;
  if (auto e = doc.get_object().get(object)) {
    return e == simdjson::INCORRECT_TYPE ? fail("not an object") : described(e);
  }
  simdjson::ondemand::value value;
  if (auto e = object.find_field_unordered(field).get(value)) {
    if (e == simdjson::NO_SUCH_FIELD) return fail("missing field `" + std::string(field) + "`");
    return described(e);
  }
  std::string_view text;
  if (auto e = value.get_string().get(text)) {
    if (e == simdjson::INCORRECT_TYPE) {
      return fail("field `" + std::string(field) + "` is not a string");
    }
    return described(e);
  }
  return text;
}

std::optional<std::string_view> next_jsonl_text(JsonlState& state) {
  if (state.failure_) return std::nullopt;
  while (state.cursor_ < state.len_) {
    const uint8_t* line = state.data_ + state.cursor_;
    const size_t rest = state.len_ - state.cursor_;
    const void* lf = std::memchr(line, '\n', rest);
    const size_t len = lf != nullptr ? size_t(static_cast<const uint8_t*>(lf) - line) : rest;
    state.cursor_ += lf != nullptr ? len + 1 : len;
    if (blank_jsonl_line(line, len)) continue;
    std::string reason;
    const std::optional<std::string_view> text =
        state.parser_.lookup(line, len, rest - len, state.field_, reason);
    if (!text) {
      state.failure_ = JsonlFailure{line, std::move(reason)};
      return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

size_t jsonl_line_number(std::span<const uint8_t> file, const uint8_t* line) {
  const size_t end = size_t(line - file.data());
  return 1 + size_t(std::count(file.data(), file.data() + std::min(end, file.size()), '\n'));
}

}  // namespace vornalith
