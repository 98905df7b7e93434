#pragma once
// AppError: the program's error value, a dotted lower-case code with named text parameters. It
// reaches the web page as one envelope text, "vrexerr:" and a compact JSON object; the page owns
// all wording. Plain data, built and consumed on whatever thread reports the failure.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error_codes.h"

namespace zanthore {

inline constexpr std::string_view kEnvelopePrefix = "vrexerr:";
inline constexpr std::string_view kStatePoisonedCode = codes::kInternalStatePoisoned;

// The text each kind of parameter value is stored as.
std::string param_text(std::string_view value);
std::string param_text(const std::string& value);
std::string param_text(const char* value);
std::string param_text(std::int32_t value);
std::string param_text(std::int64_t value);
std::string param_text(std::uint8_t value);
std::string param_text(std::uint32_t value);
std::string param_text(std::uint64_t value);
std::string param_text(double value);
std::string param_text(const std::filesystem::path& value);
// An operating-system error reads "<system message> (os error <code>)"; others their message.
std::string param_text(const std::error_code& value);

class AppError {
 public:
  // Parameters in ascending byte order of their names, each name once.
  using Params = std::map<std::string, std::string>;

  explicit AppError(std::string code) : code_(std::move(code)) {}

  template <class Value>
  AppError& with_param(std::string_view name, const Value& value) & {
    params_.insert_or_assign(std::string(name), param_text(value));
    return *this;
  }
  template <class Value>
  AppError&& with_param(std::string_view name, const Value& value) && {
    params_.insert_or_assign(std::string(name), param_text(value));
    return std::move(*this);
  }

  const std::string& code() const { return code_; }
  const Params& params() const { return params_; }

  std::string to_envelope() const;

 private:
  std::string code_;
  Params params_;
};

// True when `text` is an envelope whose top-level "code" is the string `code`; parameters, even
// nested envelopes, are not looked at.
bool is_error_code(std::string_view text, std::string_view code);

// Reads an envelope back (code and string parameters); none for anything else.
std::optional<AppError> parse_envelope(std::string_view text);

// The envelope of a lock found poisoned: internal.state_poisoned {component}.
std::string state_poisoned_error(std::string_view component);

}  // namespace zanthore
