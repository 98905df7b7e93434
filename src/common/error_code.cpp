/*
 * Turns error values into the envelope text the page receives, and reads such text back.
 * Parameters become text through param_text as with_param stores them; to_envelope then writes the
 * code and parameters as JSON behind kEnvelopePrefix. is_error_code and parse_envelope share one
 * parser, which yields nothing for text without the prefix or with malformed JSON behind it.
 */
#include "common/error_code.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/text_util.h"

namespace zanthore {

std::string param_text(std::string_view value) { return std::string(value); }
std::string param_text(const std::string& value) { return value; }
// A null pointer becomes the empty text, because constructing a std::string from null is
// undefined.
std::string param_text(const char* value) { return value ? std::string(value) : std::string(); }
std::string param_text(std::int32_t value) { return std::to_string(value); }
std::string param_text(std::int64_t value) { return std::to_string(value); }
std::string param_text(std::uint8_t value) { return std::to_string(static_cast<unsigned>(value)); }
std::string param_text(std::uint32_t value) { return std::to_string(value); }
std::string param_text(std::uint64_t value) { return std::to_string(value); }
std::string param_text(double value) { return float_text_plain(value); }
std::string param_text(const std::filesystem::path& value) { return to_utf8_lossy(value.native()); }

std::string param_text(const std::error_code& value) {
  // In these two categories the number is an operating-system error, so value 2 adds " (os error
  // 2)"; elsewhere it would mislead.
  if (value.category() == std::system_category() || value.category() == std::generic_category()) {
    return value.message() + " (os error " + std::to_string(value.value()) + ")";
  }
  return value.message();
}

std::string AppError::to_envelope() const {
  // Our writer cannot fail on a code and text parameters, so the envelope is always complete.
  std::string out(kEnvelopePrefix);
  JsonObjectWriter object(out);
  write_json_string(object.key("code"), code_);
  JsonObjectWriter params(object.key("params"));
  for (const auto& [name, value] : params_) write_json_string(params.key(name), value);
  // The inner object closes first: both write into the same text, and its brace must precede the
  // outer one.
  params.close();
  object.close();
  return out;
}

namespace {

std::optional<nlohmann::json> parse_envelope_json(std::string_view text) {
  if (text.size() < kEnvelopePrefix.size() || text.substr(0, kEnvelopePrefix.size()) != kEnvelopePrefix) {
    return std::nullopt;
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing.
  auto parsed = nlohmann::json::parse(text.substr(kEnvelopePrefix.size()), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

bool is_error_code(std::string_view text, std::string_view code) {
  const auto parsed = parse_envelope_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto member = parsed->find("code");
  // The type is checked before get_ref, which throws on a value that is not a string.
  return member != parsed->end() && member->is_string() && member->get_ref<const std::string&>() == code;
}

std::optional<AppError> parse_envelope(std::string_view text) {
  const auto parsed = parse_envelope_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto code = parsed->find("code");
  if (code == parsed->end() || !code->is_string()) return std::nullopt;
  AppError error(code->get<std::string>());
  const auto params = parsed->find("params");
  if (params != parsed->end()) {
    // Absent params mean none, but params of another type, or one value that is not a string,
    // refuse the whole envelope.
    if (!params->is_object()) return std::nullopt;
    for (const auto& [name, value] : params->items()) {
      if (!value.is_string()) return std::nullopt;
      error.with_param(name, value.get_ref<const std::string&>());
    }
  }
  return error;
}

std::string state_poisoned_error(std::string_view component) {
  return AppError(std::string(kStatePoisonedCode)).with_param("component", component).to_envelope();
}

}  // namespace zanthore
