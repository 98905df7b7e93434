// vrex-sign: key pairs and package signatures for the updater, in the minisign formats.
//
//   vrex-sign generate <secret-key-file> <public-key-file>
//       Makes a key pair. The secret key file is created with mode 0600 and never overwritten;
//       the public key file gets one line: the base64 of the public-key file, the value of the
//       updater settings' "pubkey".
//   vrex-sign sign --version <version> --target <target> <secret-key-file> <package> [<signature-file>]
//       Signs the package as the release of that version for that target (for example 0.2.0 and
//       linux-x86_64), both written into the signed trusted comment, which the updater compares
//       with the manifest's; the signature file (default <package>.sig) gets one line, also
//       printed on standard output: the base64 of the minisign signature file, the value of the
//       manifest's "signature".
//   vrex-sign verify <public-key-file> <package> <signature-file>
//       Checks a signature the way the updater does. Key and signature may be given in either
//       form: the base64 line above, or the file as minisign writes it.
//
// Exit code 0 on success, 1 on failure with the reason on standard error, 2 for bad usage.

#include "vrex_framework/Minisign.h"
#include "vrex_framework/Updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vrex::framework;

namespace {

int usage() {
    std::cerr << "usage: vrex-sign generate <secret-key-file> <public-key-file>\n"
                 "       vrex-sign sign --version <version> --target <target> <secret-key-file> <package> [<signature-file>]\n"
                 "       vrex-sign verify <public-key-file> <package> <signature-file>\n";
    return 2;
}

int failed(const std::string& reason) {
    std::cerr << "vrex-sign: " << reason << "\n";
    return 1;
}

Outcome<std::string> readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Outcome<std::string>::failure("cannot read " + file.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeNew(const fs::path& file, const std::string& text, mode_t mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return (::close(fd) == 0) && written;
}

int generate(const fs::path& secret_file, const fs::path& public_file) {
    const auto pair = minisign::generateKeyPair();
    if (!writeNew(secret_file, minisign::secretKeyFile(pair.secret_key), 0600)) {
        return failed("cannot create " + secret_file.string() + " (it must not exist yet)");
    }
    std::ofstream out(public_file, std::ios::binary | std::ios::trunc);
    out << minisign::toBase64(minisign::publicKeyFile(pair.public_key)) << "\n";
    if (!out) return failed("cannot write " + public_file.string());
    std::cout << "key id " << minisign::keyIdText(pair.public_key.id) << "\n";
    return 0;
}

int sign(const fs::path& secret_file, const fs::path& package, const fs::path& signature_file, const std::string& version,
         const std::string& target) {
    auto text = readText(secret_file);
    if (!text) return failed(text.error());
    auto key = minisign::parseSecretKeyFile(text.value());
    if (!key) return failed(key.error());
    auto hash = minisign::hashFile(package);
    if (!hash) return failed(hash.error());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The comment is one line of tab-separated fields.
    for (const auto& text : {package.filename().string(), version, target}) {
        if (text.find_first_of("\t\r\n") != std::string::npos) return failed("names in the signature may not hold tabs or line breaks");
    }
    const std::string comment = releaseTrustedComment(now, package.filename().string(), version, target);
    const std::string line = minisign::toBase64(minisign::signatureFile(key.value(), hash.value(), comment));
    std::ofstream out(signature_file, std::ios::binary | std::ios::trunc);
    out << line << "\n";
    if (!out) return failed("cannot write " + signature_file.string());
    // The same line on standard output, to paste into the manifest.
    std::cout << line << "\n";
    return 0;
}

int verify(const fs::path& public_file, const fs::path& package, const fs::path& signature_file) {
    auto public_text = readText(public_file);
    auto signature_text = readText(signature_file);
    if (!public_text) return failed(public_text.error());
    if (!signature_text) return failed(signature_text.error());
    auto key_file = minisign::fileText(public_text.value());
    if (!key_file) return failed("the public key is not valid base64");
    auto key = minisign::parsePublicKeyFile(key_file.value());
    if (!key) return failed(key.error());
    auto signature = minisign::fileText(signature_text.value());
    if (!signature) return failed("the signature is not valid base64");
    auto hash = minisign::hashFile(package);
    if (!hash) return failed(hash.error());
    if (auto verified = minisign::verify(key.value(), signature.value(), hash.value()); !verified) return failed(verified.error());
    std::cout << "signature verified\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate") return generate(args[1], args[2]);
    if (!args.empty() && args[0] == "sign") {
        std::string version, target;
        std::vector<std::string> files;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if ((args[i] == "--version" || args[i] == "--target") && i + 1 < args.size()) {
                (args[i] == "--version" ? version : target) = args[i + 1];
                ++i;
            } else {
                files.push_back(args[i]);
            }
        }
        if (version.empty() || target.empty() || files.size() < 2 || files.size() > 3) return usage();
        return sign(files[0], files[1], files.size() == 3 ? fs::path(files[2]) : fs::path(files[1] + ".sig"), version, target);
    }
    if (args.size() == 4 && args[0] == "verify") return verify(args[1], args[2], args[3]);
    return usage();
}
