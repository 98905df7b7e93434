// A value or a failure text, for the framework's operations that report why they failed (the
// updater, the signature checks). The text is meant to be shown as it stands.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vrex::framework {

template <typename T = std::monostate>
class Outcome {
public:
    Outcome() requires std::is_same_v<T, std::monostate> : value_(std::monostate{}) {}
    Outcome(T value) : value_(std::move(value)) {}

    static Outcome failure(std::string text) {
        Outcome outcome{Tag{}};
        outcome.error_ = std::move(text);
        return outcome;
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    const std::string& error() const { return error_; }

private:
    struct Tag {};
    explicit Outcome(Tag) {}
    std::optional<T> value_;
    std::string error_;
};

}  // namespace vrex::framework
