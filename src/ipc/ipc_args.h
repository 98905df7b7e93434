#pragma once
// Taking a command's named arguments out of the invoke payload. Every failure, whether the payload
// was raw bytes, a required key is absent or the value does not decode, reaches the page as one
// plain text: "invalid args `{key}` for command `{command}`: {message}".

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/result.h"
#include "ipc/ipc_record.h"

namespace zanthore {

// What the page sent with a call: a parsed JSON value (normally the arguments object) or a raw
// byte payload, which carries no arguments.
class IpcPayload {
 public:
  static IpcPayload from_json(Json arguments) { return IpcPayload(std::move(arguments), false); }
  static IpcPayload raw_bytes() { return IpcPayload(Json(), true); }

  bool is_raw_bytes() const { return raw_bytes_; }
  const Json& arguments() const { return arguments_; }
  // The value under `key`, or null when absent or when the arguments are not an object.
  const Json* find(std::string_view key) const;

 private:
  IpcPayload(Json arguments, bool raw_bytes) : arguments_(std::move(arguments)), raw_bytes_(raw_bytes) {}
  Json arguments_;
  bool raw_bytes_;
};

// The one wrapper of every argument failure.
std::string argument_error(std::string_view key, std::string_view command, std::string_view message);

// The decoding message when an argument cannot be looked up (raw payload, absent required key).
std::string raw_payload_message(std::string_view command, std::string_view key);
std::string missing_key_message(std::string_view command, std::string_view key);

// Takes argument `key` of `command` and decodes it as T. An optional T is none when the key is
// absent; a record is read from its object or array form.
template <class T>
Result<T> take_arg(const IpcPayload& payload, std::string_view command, std::string_view key) {
  if (payload.is_raw_bytes()) return fail(argument_error(key, command, raw_payload_message(command, key)));
  const Json* value = payload.find(key);
  if (!value) {
    if constexpr (kIsOptional<T>) return T{};
    else return fail(argument_error(key, command, missing_key_message(command, key)));
  }
  T out{};
  if (auto error = JsonCodec<T>::decode(*value, out)) return fail(argument_error(key, command, *error));
  return out;
}

// Takes the arguments under `keys` at once, the i-th decoded as the i-th type: one tuple, or the
// failure of the first key in the order given that fails.
template <class... Ts>
Result<std::tuple<Ts...>> take_args(const IpcPayload& payload, std::string_view command,
                                    const std::array<std::string_view, sizeof...(Ts)>& keys) {
  std::tuple<Ts...> values;
  std::optional<std::string> failure;
  const auto take = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (failure) return;
    using T = std::tuple_element_t<I, std::tuple<Ts...>>;
    auto value = take_arg<T>(payload, command, keys[I]);
    if (value) {
      std::get<I>(values) = std::move(value).value();
    } else {
      failure = std::move(value).error();
    }
  };
  const auto take_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (take(std::integral_constant<std::size_t, I>{}), ...);
  };
  take_all(std::index_sequence_for<Ts...>{});
  if (failure) return fail(std::move(*failure));
  return values;
}

// The request record of a command, taken from its argument (normally `request`).
template <DeclaredRecord R>
Result<R> from_command_arg(std::string_view command, std::string_view key, const IpcPayload& payload) {
  return take_arg<R>(payload, command, key);
}

}  // namespace zanthore
