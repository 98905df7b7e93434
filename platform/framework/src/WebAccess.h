// Who may ask the web host anything, and how the program proves itself to its page (PageShim.h):
// the per-launch token that every path but the proof question carries, the Host and Origin a
// request must name, the page secret's proof and the restart's handover of all three.
// Immutable once made: read from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::framework::web {

inline constexpr std::size_t kTokenDigits = 32;
inline constexpr std::size_t kPageSecretBytes = 32;
inline constexpr std::size_t kNonceDigits = 32;

bool isLowerHex(std::string_view text, std::size_t length);

// The parts of a request the access check reads: its path and every Host and Origin field it sent.
struct RequestOrigin {
    std::string path;
    std::vector<std::string> hosts;
    std::vector<std::string> origins;
};

class Access {
public:
    Access(std::string token, std::string page_secret, int port);

    // Whether the request may be served: a path under the token (or the proof question, which lies
    // outside it so that a program that took the port never learns the token from a page checking
    // it), exactly one Host naming this server, and at most one Origin, this server's. A field sent
    // twice is refused whatever its values: a proxy or browser in between may read the other one.
    bool allows(const RequestOrigin& request) const;

    // The proof for the page's nonce, or empty for a text that is no nonce.
    std::string proofOf(std::string_view nonce) const;
    // The program's proof and image as fields of an answer; none for a request that asked no proof.
    std::vector<std::pair<std::string, std::string>> proofFields(const std::string& proof) const;

    const std::string& token() const { return token_; }
    const std::string& pageSecret() const { return page_secret_; }
    // The id of this program image, told with every proof: a page that an earlier image of the
    // program served learns that the program started again.
    const std::string& image() const { return image_; }
    int port() const { return port_; }
    std::string basePath() const { return "/" + token_ + "/"; }
    // What a restart of the program takes over (WebHost::Options::resume).
    std::string handover() const;

private:
    std::string token_;
    std::string page_secret_;
    std::string image_;
    int port_;
};

}  // namespace vrex::framework::web
