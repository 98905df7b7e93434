/*
 * Parses text into a WhatwgUrl by the rules of the WHATWG URL standard, writes it back as text,
 * and cuts user info out of URL text. Input is first repaired to UTF-8 and trimmed; then a state
 * machine walks it byte by byte, gathering text in a shared buffer and filling the URL as each
 * part ends. Hosts go to a parser of their own, which yields an IPv6, IPv4, domain or opaque form.
 * User info, path, query and fragment are stored percent-encoded, so writing a URL only joins its
 * parts.
 */
#include "common/whatwg_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/text_util.h"

namespace zanthore {
namespace {

// Input bytes are widened through unsigned char to 0..255, so no byte, not even 0xFF or NUL, can
// be mistaken for the end. The predicates below take int so that they can be asked about the end
// too, and answer false.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires a hex digit; any other character gives a meaningless number.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_lower(static_cast<char>(c)) - 'a' + 10;
}

// The percent-encode sets of the standard, as predicates over one byte of UTF-8. Every byte of a
// multi-byte sequence is at least 0x80 and so lies in every set.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// The sets build on one another: a character added to the query set is also encoded in special
// queries, paths and user info. '%' is in none of them, so escapes already present in the input
// aren't encoded a second time.
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class InSet>
void append_percent_encoded(std::string& out, unsigned char c, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
}

template <class InSet>
std::string percent_encoded(std::string_view text, InSet in_set) {
  std::string out;
  for (const char c : text) append_percent_encoded(out, static_cast<unsigned char>(c), in_set);
  return out;
}

// A '%' without two hex digits behind it is kept as it stands, so "%4" and "%zz" pass through
// while "%41" becomes "A". The result may hold any byte, including NUL and bytes that are not
// UTF-8.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- hosts ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // Takes the text between the brackets. Pieces nobody writes stay zero, which is what "::" relies
  // on.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };

  if (at(pointer) == ':') {
    // A single leading colon is an error; a leading "::" leaves piece 0 at zero and sets the
    // compression point to 1.
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    // Checked before anything is stored, so a ninth piece is refused instead of being written past
    // the array.
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // they are read again as decimal.
      pointer -= length;
      // The four decimal numbers fill two pieces, so at least two must still be free.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number with a leading zero, such as "01", is refused; a lone "0" is fine.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end promises a piece that doesn't follow, so "1:" fails, while the
      // "::" of "1::" is taken by the branch at the top of the loop.
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end of the address. For "1::2" the compression
    // point is 2 and the index 3, so one swap exchanges pieces 2 and 7 and leaves 1,0,0,0,0,0,0,2.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must have been written.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    // Jumps behind a run of zeros, or one piece on when there was none, so the loop can't stand
    // still.
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A piece before the run has already written its own colon, so one more makes "::"; at the
      // very start both are needed. 1,0,0,0,0,0,0,2 becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // The digit is written before the test, so a zero piece outside the compressed run still
    // prints as "0".
    for (std::uint16_t v = address[i];; v >>= 4) {
      piece.insert(piece.begin(), kHex[v & 0x0F]);
      if (v < 16) break;
    }
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// The IPv4 number parser; values beyond 2^32 saturate, which every caller treats as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Only "0x" without digits gets here, and it counts as zero.
  if (input.empty()) return 0;
  // The cap lies well above 2^32, and the cap times 16 plus a digit still fits in 64 bits, so the
  // loop can't overflow however long the input is.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : input) {
    int digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(kSaturated, value * radix + digit);
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() directly. The parts
// are views into the text, which must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts
// too.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where the number parser would refuse them: "a.09" is no valid
  // octal, yet it counts as a number here and then fails as an IPv4 address instead of passing as
  // a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts the short forms as well: the last number fills all the bytes that the earlier ones
// leave.
Result<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kUrlInvalidIpv4));
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail(std::string(kUrlInvalidIpv4));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(std::string(kUrlInvalidIpv4));
  }
  // With n numbers the last one covers 5 - n bytes. For "127.1" the limit is 2^24, and the result
  // is 127 << 24 plus 1, written as 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string(kUrlInvalidIpv4));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// UTS #46 processing as the standard asks for it: non-transitional, with the bidi and joiner
// checks and without the hyphen and DNS length checks.
const UIDNA* uts46() {
  // Opened once, on first use, and shared from then on. A failure is kept as null, and
  // domain_to_ascii then fails for each domain that needs this processing.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII domains only need lower-casing and skip ICU. A label starting with "xn--" still
  // takes the long way, because its encoded content has to be checked.
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lowered = ascii_lowercase(domain);
    bool punycode_label = false;
    for (const std::string_view label : split_on_dots(lowered)) punycode_label |= label.starts_with("xn--");
    if (!punycode_label) return lowered;
  }
  if (uts46() == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4))
    return fail(std::string(kUrlInvalidDomain));
  // ICU reports these conditions in any case; they are masked out below so that labels with odd
  // hyphens, empty labels and overlong names are accepted.
  constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                           UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has a buffer of that
      // size.
      out.resize(static_cast<std::size_t>(length) + 1);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return fail(std::string(kUrlInvalidDomain));
    out.resize(static_cast<std::size_t>(length));
    // Mapping can remove characters, so text that wasn't empty may still leave no domain.
    if (out.empty()) return fail(std::string(kUrlInvalidDomain));
    return out;
  }
  return fail(std::string(kUrlInvalidDomain));
}

// Hosts of non-special schemes are neither decoded, lower-cased nor read as IPv4; '%' is allowed
// and stays as written.
Result<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
      return fail(std::string(kUrlInvalidDomainCharacter));
  }
  return percent_encoded(input, in_c0_control_set);
}

// Brackets are looked at first, so an IPv6 address is recognised under any scheme. The domain way
// then runs in a fixed order: percent-decoding, conversion to ASCII, the character check, and last
// the test for an IPv4 address.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail(std::string(kUrlInvalidIpv6));
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(std::string(kUrlInvalidIpv6));
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = percent_decoded(input);
  Result<std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return ascii_domain;
  // Checked after decoding and conversion, because these can produce such characters: "a%2Fb"
  // holds no slash until it is decoded.
  for (const char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail(std::string(kUrlInvalidDomainCharacter));
  }
  if (ascii_domain->empty()) return fail(std::string(kUrlEmptyHost));
  // A domain whose last label is a number must be an IPv4 address or fail, so "1.2.3.4.5" is an
  // error and not a domain.
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_lowercase(s) == "%2e"; }
// Escaped dots count as dots, so "%2e%2E" steps up a directory just as ".." does.
bool is_double_dot_segment(std::string_view s) {
  const std::string lower = ascii_lowercase(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void shorten_path(WhatwgUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

std::string preprocess(std::string_view raw) {
  const std::string input = to_utf8_lossy(raw);
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The basic URL parser's state machine, without a base URL or a state override. Each state is one
// member function: it reads the code point at pointer_ (kEof past the end), may step the pointer
// back or ahead and chooses the next state; a failure ends the parse with its message.
class WhatwgUrlParser {
 public:
  explicit WhatwgUrlParser(std::string_view raw_input)
      : input_(preprocess(raw_input)), size_(static_cast<std::ptrdiff_t>(input_.size())) {}

  // A state that steps pointer_ back by one makes the loop's ++ land on the same byte again, so
  // the next state reads it afresh. The end is also handed to the states, as kEof, so that they
  // can finish their part. The result is moved out of url_, so one parser object serves one parse.
  Result<WhatwgUrl> parse() {
    for (pointer_ = 0;; ++pointer_) {
      const int c = at(pointer_);
      Result<void> step = run_state(c);
      if (!step) return fail(std::move(step).error());
      if (c == kEof && pointer_ >= size_) break;
    }
    return std::move(url_);
  }

 private:
  Result<void> run_state(int c) {
    switch (state_) {
      case State::kSchemeStart: return scheme_start(c);
      case State::kScheme: return scheme(c);
      case State::kSpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::kSpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::kPathOrAuthority: return path_or_authority(c);
      case State::kAuthority: return authority(c);
      case State::kHost: return host(c);
      case State::kPort: return port(c);
      case State::kFile: return file(c);
      case State::kFileSlash: return file_slash(c);
      case State::kFileHost: return file_host(c);
      case State::kPathStart: return path_start(c);
      case State::kPath: return path(c);
      case State::kOpaquePath: return opaque_path(c);
      case State::kQuery: return query(c);
      case State::kFragment: return fragment(c);
    }
    return {};
  }

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size_ ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]) : kEof;
  }
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  // Where an authority, host or port ends.
  bool ends_authority(int c) const {
    // A backslash separates like a slash in special URLs only; elsewhere it is ordinary text.
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\');
  }
  void begin_query() {
    url_.query.emplace();
    state_ = State::kQuery;
  }
  void begin_fragment() {
    url_.fragment.emplace();
    state_ = State::kFragment;
  }
  // The buffer parsed as the URL's host; the buffer is emptied.
  Result<void> take_host() {
    // Only special schemes have domains; the host of any other scheme is opaque.
    Result<std::string> host = parse_host(buffer_, !url_.is_special());
    if (!host) return fail(std::move(host).error());
    url_.host = std::move(host).value();
    buffer_.clear();
    return {};
  }

  Result<void> scheme_start(int c) {
    if (!is_ascii_alpha(c)) return fail(std::string(kUrlRelativeWithoutBase));
    buffer_ += to_lower(static_cast<char>(c));
    state_ = State::kScheme;
    return {};
  }

  Result<void> scheme(int c) {
    if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += to_lower(static_cast<char>(c));
      return {};
    }
    // Without a base there is nothing a scheme-less text could be relative to.
    if (c != ':') return fail(std::string(kUrlRelativeWithoutBase));
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::kFile;
    } else if (url_.is_special()) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::kPathOrAuthority;
      // Steps onto the slash just seen; the loop then moves to the character behind it, which
      // decides between an authority and a path.
      ++pointer_;
    } else {
      url_.opaque_path = true;
      // An opaque path is one string, kept as the only element, so opaque_path() can append to
      // path[0] without a check.
      url_.path.assign(1, std::string());
      state_ = State::kOpaquePath;
    }
    return {};
  }

  Result<void> special_authority_slashes(int c) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining_starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    return {};
  }

  Result<void> special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::kAuthority;
      --pointer_;
    }
    return {};
  }

  Result<void> path_or_authority(int c) {
    if (c == '/') {
      state_ = State::kAuthority;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
    return {};
  }

  Result<void> authority(int c) {
    if (c == '@') {
      // An earlier '@' turned out to belong to the user info, so it is put back in encoded form:
      // "u:p@q@h" gives the password "p%40q" and the host "h".
      if (at_sign_seen_) buffer_ = "%40" + buffer_;
      at_sign_seen_ = true;
      for (const char b : buffer_) {
        // Only the first colon separates name and password; later ones are part of the password
        // and are encoded as %3A.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_percent_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                               in_userinfo_set);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return fail(std::string(kUrlEmptyHost));
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Result<void> host(int c) {
    // Colons inside brackets belong to an IPv6 address and don't start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return fail(std::string(kUrlEmptyHost));
      Result<void> taken = take_host();
      if (!taken) return taken;
      state_ = State::kPort;
    } else if (ends_authority(c)) {
      --pointer_;
      if (url_.is_special() && buffer_.empty()) return fail(std::string(kUrlEmptyHost));
      Result<void> taken = take_host();
      if (!taken) return taken;
      state_ = State::kPathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Result<void> port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_authority(c)) return fail(std::string(kUrlInvalidPort));
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (const char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        // Tested after each digit, so a long row of digits fails before the number can overflow.
        if (port > 65535) return fail(std::string(kUrlInvalidPort));
      }
      if (default_port_of_scheme(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --pointer_;
    return {};
  }

  Result<void> file(int c) {
    // A file URL always has a host, if only an empty one, so it is written with "//" even when the
    // input had fewer slashes.
    url_.host = std::string();
    if (c == '/' || c == '\\') {
      state_ = State::kFileSlash;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
    return {};
  }

  Result<void> file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::kFileHost;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
    return {};
  }

  Result<void> file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return {};
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // The drive letter stays in the buffer and becomes the first path segment.
      state_ = State::kPath;
    } else if (buffer_.empty()) {
      url_.host = std::string();
      state_ = State::kPathStart;
    } else {
      Result<std::string> host = parse_host(buffer_, false);
      if (!host) return fail(std::move(host).error());
      // "localhost" means the same as no host in a file URL, so both are stored as empty.
      url_.host = *host == "localhost" ? std::string() : std::move(host).value();
      buffer_.clear();
      state_ = State::kPathStart;
    }
    return {};
  }

  Result<void> path_start(int c) {
    if (url_.is_special()) {
      state_ = State::kPath;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      begin_query();
    } else if (c == '#') {
      begin_fragment();
    } else if (c != kEof) {
      state_ = State::kPath;
      if (c != '/') --pointer_;
    }
    return {};
  }

  Result<void> path(int c) {
    const bool slash = c == '/' || (url_.is_special() && c == '\\');
    if (c != kEof && !slash && c != '?' && c != '#') {
      append_percent_encoded(buffer_, static_cast<unsigned char>(c), in_path_set);
      return {};
    }
    // A segment is complete only at a separator or at the end, so the dot tests wait until here.
    // They see the encoded buffer, in which "%2e" still stands as it was typed.
    if (is_double_dot_segment(buffer_)) {
      shorten_path(url_);
      // Dots at the very end leave a directory, shown by an empty last segment: "/a/b/.." becomes
      // "/a/". When a slash follows, the next segment supplies that element.
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      // The older spelling "C|" is normalised, but only for the first segment of a file URL.
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
      begin_query();
    } else if (c == '#') {
      begin_fragment();
    }
    return {};
  }

  Result<void> opaque_path(int c) {
    if (c == '?') {
      begin_query();
    } else if (c == '#') {
      begin_fragment();
    } else if (c != kEof) {
      append_percent_encoded(url_.path[0], static_cast<unsigned char>(c), in_c0_control_set);
    }
    return {};
  }

  Result<void> query(int c) {
    if (c != '#' && c != kEof) {
      // Kept raw and encoded in one go once the query ends.
      buffer_ += static_cast<char>(c);
      return {};
    }
    *url_.query +=
        url_.is_special() ? percent_encoded(buffer_, in_special_query_set) : percent_encoded(buffer_, in_query_set);
    buffer_.clear();
    if (c == '#') begin_fragment();
    return {};
  }

  Result<void> fragment(int c) {
    if (c != kEof) append_percent_encoded(*url_.fragment, static_cast<unsigned char>(c), in_fragment_set);
    return {};
  }

  // Must stay declared ahead of size_, which is initialised from it.
  const std::string input_;
  const std::ptrdiff_t size_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::kSchemeStart;
  WhatwgUrl url_;
  // Shared by the states, each of which expects to start with it empty. The one exception is the
  // drive letter that file_host() leaves for path().
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Stays set over further '@' signs, so text after a second one still goes to the password.
  bool password_token_seen_ = false;
};

}  // namespace

// Also decides which schemes are special, through is_special(): an entry added here changes how
// that scheme's slashes, host and path are parsed.
std::optional<std::uint16_t> default_port_of_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool WhatwgUrl::is_special() const { return default_port_of_scheme(scheme).has_value() || scheme == "file"; }

std::string WhatwgUrl::href_without_query() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    if (!path.empty()) out += path[0];
    return out;
  }
  if (!host && path.size() > 1 && path[0].empty()) out += "/.";
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string WhatwgUrl::href() const {
  std::string out = href_without_query();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<WhatwgUrl> parse_whatwg_url(std::string_view raw_input) { return WhatwgUrlParser(raw_input).parse(); }

namespace {

// The cast to unsigned char is needed because the character functions are undefined for negative
// values. The test keeps "u@h:80" from taking "u@h" as a scheme, so the cut there starts at the
// beginning of the text.
bool is_scheme_text(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string redact_url_user_info(std::string_view url) {
  Result<WhatwgUrl> parsed = parse_whatwg_url(url);
  // Text without a host is cut as text: the parser may have read a password into its path.
  const bool with_host = parsed && parsed->host;
  // Nothing to hide, so the text goes back exactly as given.
  if (with_host && parsed->username.empty() && parsed->password.empty()) return std::string(url);
  // The text is cut rather than written anew, so that the rest of it reads as it was given.
  // Where the authority begins: behind the scheme and any slashes, or at the start.
  std::size_t first = 0;
  while (first < url.size() && static_cast<unsigned char>(url[first]) <= 0x20) ++first;
  std::size_t start = first;
  const std::size_t colon = url.find(':', first);
  if (colon != std::string_view::npos && is_scheme_text(url.substr(first, colon - first))) {
    start = colon + 1;
    while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
  }
  // A URL the parser takes ends its authority where the parser does; other text is cut more
  // widely, since a password in it may hold those characters.
  std::string_view ends = "?#";
  if (with_host) ends = parsed->is_special() ? "/\\?#" : "/?#";
  const std::size_t end = url.find_first_of(ends, start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  // The last '@' is taken, as in the parser, so a password that contains one is removed whole.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  if (!with_host) return std::string(url);
  // Written in a way the cut above does not follow (tabs inside the scheme, say): serialised anew.
  WhatwgUrl without = *parsed;
  without.username.clear();
  without.password.clear();
  return without.href();
}

}  // namespace zanthore
