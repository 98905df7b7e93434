#pragma once
// Absolute URLs parsed and serialised by the rules of the WHATWG URL Standard, as far as the
// program needs them: the MQTT broker address and the object URLs of uploads. No base URL, so a
// relative reference is an error. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zanthore {

// The parser's messages for the failures it reports.
inline constexpr std::string_view kUrlRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kUrlEmptyHost = "empty host";
inline constexpr std::string_view kUrlInvalidPort = "invalid port number";
inline constexpr std::string_view kUrlInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kUrlInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kUrlInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kUrlInvalidDomain = "invalid international domain name";

struct WhatwgUrl {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  // The serialised host: a domain in ASCII, a dotted IPv4 address, an IPv6 address in brackets,
  // an opaque host of a non-special scheme, or empty text; none for a URL without authority.
  std::optional<std::string> host;
  // The port as written; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; one element holding the whole path when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  std::string href() const;
  // The serialisation with neither query nor fragment.
  std::string href_without_query() const;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for any other scheme.
std::optional<std::uint16_t> default_port_of_scheme(std::string_view scheme);

// The URL as it may be written to a log: without its user information (a password may stand
// there). For a URL with a host, the user information is what the parser reads as such; other
// text loses everything from its authority up to the last '@' before any query or fragment.
// Text without user information comes back unchanged.
std::string redact_url_user_info(std::string_view url);

// Parses `input` as an absolute URL. Leading and trailing C0 controls and spaces and every tab
// or newline are ignored, as the standard says. A failure is one of the messages above.
Result<WhatwgUrl> parse_whatwg_url(std::string_view input);

}  // namespace zanthore
