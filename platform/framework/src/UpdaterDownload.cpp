// The download of an update's package and its verification: the release's signature is read
// before anything is asked of the network, and nothing of a package is unpacked before the
// signature over its bytes, and the release it names, are those of the release offered.
#include "UpdaterParts.h"
#include "vrex_framework/Minisign.h"
#include "vrex_framework/Updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <utility>

namespace vrex::framework {

namespace fs = std::filesystem;
using updater_http::Url;

namespace {

// A descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Whether a file or folder may be trusted to hold keys: it belongs to the installation's owner or
// to root, and nobody else may write it. Anyone else who could change it could sign updates.
bool ownedAsTheInstallation(const struct stat& info, uid_t installation_owner) {
    return (info.st_uid == installation_owner || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A key of the installation's own update-keys folder whose id is id: a regular file named *.pub of
// at most a few KiB holding a minisign public key, as minisign or the signing tool writes it. The
// folder must be a real folder, not a link, and the folder and the key must be as trusted as the
// installation itself (ownedAsTheInstallation); nothing is followed on the way. Anything else
// there is passed over.
std::optional<minisign::PublicKey> installationKey(const fs::path& installation, const minisign::KeyId& id) {
    constexpr off_t kMaxKeyFileBytes = 4096;
    Descriptor install_dir(::open(installation.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat install_info {};
    if (install_dir.get() < 0 || ::fstat(install_dir.get(), &install_info) != 0) return std::nullopt;
    Descriptor key_dir(::openat(install_dir.get(), kInstallationKeyFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder_info {};
    if (key_dir.get() < 0 || ::fstat(key_dir.get(), &folder_info) != 0) return std::nullopt;
    if (!S_ISDIR(folder_info.st_mode) || !ownedAsTheInstallation(folder_info, install_info.st_uid)) return std::nullopt;

    Descriptor listed(::dup(key_dir.get()));
    if (listed.get() < 0) return std::nullopt;
    const auto close_folder = [](DIR* open) { ::closedir(open); };
    std::unique_ptr<DIR, decltype(close_folder)> folder(::fdopendir(listed.get()), close_folder);
    if (!folder) return std::nullopt;
    listed.release();
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (!name.ends_with(".pub") || name.size() == 4) continue;
        // Non-blocking, so that a FIFO under the name cannot hold the open.
        Descriptor file(::openat(key_dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode) || !ownedAsTheInstallation(info, install_info.st_uid) || info.st_size > kMaxKeyFileBytes) {
            continue;
        }
        std::string text(static_cast<std::size_t>(kMaxKeyFileBytes) + 1, '\0');
        std::size_t have = 0;
        for (;;) {
            const ssize_t got = ::read(file.get(), text.data() + have, text.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
            if (have == text.size()) break;
        }
        if (have > static_cast<std::size_t>(kMaxKeyFileBytes)) continue;
        text.resize(have);
        const auto key_file = minisign::fileText(text);
        if (!key_file) continue;
        auto key = minisign::parsePublicKeyFile(key_file.value());
        if (key && key.value().id == id) return key.value();
    }
    return std::nullopt;
}

}  // namespace

Outcome<OfferedRelease> readOfferedRelease(const Updater::Settings& settings, const Update& update) {
    using Result = Outcome<OfferedRelease>;
    auto key_file = minisign::fromBase64(settings.pubkey);
    if (!key_file) return Result::failure("the updater's public key is not valid base64");
    auto key = minisign::parsePublicKeyFile(key_file.value());
    if (!key) return Result::failure("the updater's public key is not valid: " + key.error());
    auto signature_text = minisign::fromBase64(update.signature);
    const std::string refused(kSignatureRefusedText);
    if (!signature_text) return Result::failure(refused + ": the update's signature is not valid base64");
    // A signature that cannot even be read costs no download.
    auto signature = minisign::parseSignatureFile(signature_text.value());
    if (!signature) return Result::failure(refused + ": the update's signature is not valid: " + signature.error());
    OfferedRelease release{key.value(), std::move(signature).value(), {}, nullptr, update.version, update.target};
    // The configured key, or the key of the installation's own folder that made the signature.
    if (release.signature.key_id != release.signer.id) {
        if (auto installed = installationKey(settings.install_dir, release.signature.key_id)) release.signer = *installed;
    }
    auto package_url = updater_http::parseUrl(update.download_url);
    if (!package_url) return Result::failure("invalid package URL " + redactedUrl(update.download_url) + ": " + package_url.error());
    release.package_url = std::move(package_url).value();
    // The token belongs to the endpoint that offered the update; the package gets it only there.
    const auto offered_by = std::find_if(settings.endpoints.begin(), settings.endpoints.end(),
                                         [&](const Url& endpoint) { return endpoint.text == update.endpoint; });
    if (offered_by == settings.endpoints.end()) return Result::failure("the update was not offered by this updater's endpoints");
    release.offered_by = &*offered_by;
    return release;
}

Outcome<fs::path> downloadVerifiedPackage(const Updater::Settings& settings, const OfferedRelease& release,
                                          const DownloadCallbacks& callbacks, const fs::path& work) {
    using Result = Outcome<fs::path>;
    const fs::path package = work / update_work::kDownloadFolder / "package.tar.gz";
    std::error_code made;
    fs::create_directory(package.parent_path(), made);
    std::ofstream out(package, std::ios::binary);
    if (made || !out)
        return Result::failure(std::string(kInstallFailedText) + ": cannot store the update package in " + package.string());

    minisign::FileHasher hasher;
    auto request = requestFor(settings, *release.offered_by, release.package_url.text, "application/octet-stream");
    request.max_body_bytes = settings.limits.max_package_bytes;
    request.total_timeout = settings.limits.download_timeout;
    request.low_speed_bytes = static_cast<long>(settings.limits.low_speed_bytes);
    request.low_speed_seconds = static_cast<long>(settings.limits.low_speed_time.count());
    auto response = updater_http::get(request, [&](const char* data, std::size_t size, std::optional<std::uint64_t> length) {
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) return false;
        hasher.update(data, size);
        if (callbacks.on_chunk) callbacks.on_chunk(size, length);
        return true;
    });
    if (!response) return Result::failure(response.error());
    if (response.value().status < 200 || response.value().status > 299) {
        return Result::failure("Download request failed with status: " + std::to_string(response.value().status));
    }
    out.close();
    if (!out) return Result::failure("cannot store the update package in " + package.string());
    if (callbacks.on_finished) callbacks.on_finished();

    const std::string refused(kSignatureRefusedText);
    if (auto verified = minisign::verify(release.signer, release.signature, hasher.finish()); !verified) {
        return Result::failure(refused + ": " + verified.error());
    }
    // The signature covers the package bytes and, through the trusted comment, the release they
    // belong to: an older signed package offered as this release is refused.
    const auto& comment = release.signature.trusted_comment;
    for (const auto& [field, expected] : {std::pair<const char*, std::string>{"version", release.version}, {"target", release.target}}) {
        const auto signed_value = minisign::trustedCommentField(comment, field);
        if (signed_value != expected) {
            return Result::failure(refused + ": it was signed for " + std::string(field) + " " +
                                   (signed_value ? "\"" + *signed_value + "\"" : std::string("(none)")) + ", not \"" + expected + "\"");
        }
    }
    return package;
}

}  // namespace vrex::framework
