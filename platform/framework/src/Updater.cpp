/*
 * Finds out whether a newer release is on offer for the running program. UpdaterBuilder gathers
 * and checks the options, and build() copies them into one settings object that the Updater holds.
 * check() then asks the endpoints in order, and readManifest() compares the offered semantic
 * version with the running one before it looks up the entry for this target. The Authorization
 * value is kept apart from the other headers throughout, so that it can be tied to the endpoints
 * allowed to receive it.
 */
#include "vrex_framework/Updater.h"

#include "UpdaterParts.h"
#include "vrex_framework/Invoke.h"
#include "vrex_framework/Process.h"

#include <sys/utsname.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

namespace vrex::framework {

namespace fs = std::filesystem;
using updater_http::Url;

namespace {

// In lower case because header() lowers the given name before comparing: HTTP header names ignore
// case.
constexpr const char* kAuthorization = "authorization";
constexpr const char* kUserAgentProduct = "vrex-updater/1";
constexpr const char* kCredentialRule = "the Authorization header is only sent over https or to a loopback address";

std::string lower(std::string text) {
    // The detour through unsigned char matters: std::tolower is undefined for a negative char,
    // which a byte above 0x7f can be.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A header name is an HTTP token.
bool isToken(const std::string& text) {
    static const std::string kExtra = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!std::isalnum(c) && kExtra.find(static_cast<char>(c)) == std::string::npos) return false;
    }
    return true;
}

// A header value may hold visible characters, spaces, tabs and bytes of UTF-8, nothing else.
bool isHeaderValue(const std::string& text) {
    for (unsigned char c : text) {
        // Carriage return and line feed fall under the refused control characters, so a value
        // cannot begin a header line of its own. Bytes from 0x80 up pass because c is unsigned.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool isNumeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> versionNumber(std::string_view text) {
    // A leading zero is refused, so "0" and "10" are numbers but "01" is not. A number too large
    // for 64 bits fails in from_chars below and gives none as well.
    if (!isNumeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        // Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty
        // part. The callers rely on this to refuse doubled or trailing dots. At the end of the
        // text, at is npos and substr takes all that remains.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

// ---- semantic versions -------------------------------------------------------------------------

Outcome<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    // Copied before text is trimmed below, so that the error quotes the version as it was given.
    const std::string original(text);
    const auto invalid = [&] { return Outcome<SemanticVersion>::failure("invalid semantic version: \"" + original + "\""); };
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata is dropped before the dash is looked for, so the hyphen in "1.0.0+a-b" does
    // not start a pre-release. "v1.4.0-rc.1+b7" becomes "1.4.0-rc.1", which splits into the core
    // "1.4.0" and the pre-release parts "rc" and "1".
    text = text.substr(0, text.find('+'));
    const auto dash = text.find('-');
    const auto core = split(text.substr(0, dash), '.');
    if (core.size() != 3) return invalid();
    SemanticVersion version;
    const auto major = versionNumber(core[0]);
    const auto minor = versionNumber(core[1]);
    const auto patch = versionNumber(core[2]);
    if (!major || !minor || !patch) return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (dash != std::string_view::npos) {
        for (const auto part : split(text.substr(dash + 1), '.')) {
            // Refuses "1.0.0-" for its empty part and "1.0.0-01" for its leading zero. Numeric
            // parts that do not fit 64 bits fail here too, which lets compare() dereference
            // versionNumber() without a test.
            if (part.empty() || (isNumeric(part) && !versionNumber(part))) return invalid();
            if (!std::all_of(part.begin(), part.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
                return invalid();
            }
            version.pre_release.emplace_back(part);
        }
    }
    return version;
}

int SemanticVersion::compare(const SemanticVersion& other) const {
    const auto order = [](auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; };
    if (int c = order(major, other.major)) return c;
    if (int c = order(minor, other.minor)) return c;
    if (int c = order(patch, other.patch)) return c;
    // a release ranks above its pre-releases
    if (pre_release.empty() != other.pre_release.empty()) return pre_release.empty() ? 1 : -1;
    for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
        const auto& a = pre_release[i];
        const auto& b = other.pre_release[i];
        const bool a_numeric = isNumeric(a);
        const bool b_numeric = isNumeric(b);
        if (a_numeric && b_numeric) {
            if (int c = order(*versionNumber(a), *versionNumber(b))) return c;
        } else if (a_numeric != b_numeric) {
            // A numeric part ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
            return a_numeric ? -1 : 1;
        } else if (int c = order(a.compare(b), 0)) {
            return c;
        }
    }
    // All shared parts are equal here, so the longer list ranks higher: rc comes before rc.1. Two
    // releases, both without parts, end here as equal.
    return order(pre_release.size(), other.pre_release.size());
}

std::string redactedUrl(std::string_view text) { return updater_http::redactUrl(text); }

std::string releaseTrustedComment(std::int64_t timestamp, const std::string& file, const std::string& version,
                                  const std::string& target) {
    return "timestamp:" + std::to_string(timestamp) + "\tfile:" + file + "\tversion:" + version + "\ttarget:" + target;
}

Outcome<> checkUrl(const std::string& text) {
    // Only tells whether the text parses; the scheme and credential rules of endpoints() are not
    // applied.
    auto url = updater_http::parseUrl(text);
    if (!url) return Outcome<>::failure(url.error());
    return {};
}

std::string currentUpdateTarget() {
    utsname names{};
    // On an x86_64 machine the result is "linux-x86_64". Unless target() replaces it, this is the
    // key looked up in the manifest's platforms, so a change here must be matched in the published
    // manifests.
    const std::string machine = uname(&names) == 0 ? names.machine : "unknown";
    return "linux-" + machine;
}

// ---- builder -----------------------------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(std::string current_version, UpdaterSettings settings)
    : current_version_(std::move(current_version)), settings_(std::move(settings)), target_(currentUpdateTarget()) {}

// All URLs are checked before the list is replaced, so a failure leaves the earlier endpoints in
// force. An empty list is accepted here and refused by build().
Outcome<> UpdaterBuilder::endpoints(const std::vector<std::string>& urls) {
    for (const auto& text : urls) {
        auto url = updater_http::parseUrl(text);
        if (!url) return Outcome<>::failure("invalid endpoint " + redactedUrl(text) + ": " + url.error());
        if (url.value().scheme != "http" && url.value().scheme != "https") {
            return Outcome<>::failure("invalid endpoint " + redactedUrl(text) + ": only http and https endpoints are supported");
        }
        // The counterpart of the loop in header(): whichever of the two is called last makes the
        // check, so the order of the calls does not matter.
        if (authorization_ && !url.value().mayCarryCredential()) {
            return Outcome<>::failure("invalid endpoint " + redactedUrl(text) + ": " + kCredentialRule);
        }
    }
    settings_.endpoints = urls;
    return {};
}

Outcome<> UpdaterBuilder::header(const std::string& name, const std::string& value) {
    if (!isToken(name)) return Outcome<>::failure("invalid HTTP header name: " + name);
    if (!isHeaderValue(value)) return Outcome<>::failure("failed to parse header value: the value holds a character not allowed in a header");
    if (lower(name) != kAuthorization) {
        // Ordinary headers add up, even under the same name, while a second Authorization replaces
        // the first.
        headers_.emplace_back(name, value);
        return {};
    }
    for (const auto& text : settings_.endpoints) {
        const auto url = updater_http::parseUrl(text);
        // An endpoint that does not parse is passed over here; build() reports it.
        if (url && !url.value().mayCarryCredential()) return Outcome<>::failure(std::string(kCredentialRule) + ", not to " + redactedUrl(text));
    }
    authorization_ = value;
    return {};
}

UpdaterBuilder& UpdaterBuilder::installDirectory(fs::path folder) {
    install_dir_ = std::move(folder);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::restartHook(RestartHook hook) {
    restart_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::checkHook(CheckHook hook) {
    check_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::moveHook(MoveHook hook) {
    move_ = std::move(hook);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string target) {
    target_ = std::move(target);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::limits(UpdaterLimits limits) {
    limits_ = limits;
    return *this;
}

// Leaves the builder unchanged and fills a new settings object on each call, so one builder can
// make several updaters that later changes to it do not reach.
Outcome<Updater> UpdaterBuilder::build() const {
    auto settings = std::make_shared<Updater::Settings>();
    auto running = SemanticVersion::parse(current_version_);
    if (!running) return Outcome<Updater>::failure("the running version is not valid: " + running.error());
    if (settings_.endpoints.empty()) return Outcome<Updater>::failure("the updater has no endpoint");
    for (const auto& text : settings_.endpoints) {
        // Parsed again because endpoints that came in with the constructor's settings have not
        // been through endpoints().
        auto url = updater_http::parseUrl(text);
        if (!url) return Outcome<Updater>::failure("invalid endpoint " + redactedUrl(text) + ": " + url.error());
        settings->endpoints.push_back(std::move(url).value());
    }
    if (install_dir_) {
        settings->install_dir = *install_dir_;
    } else {
        const auto executable = launchedExecutable();
        if (!executable) return Outcome<Updater>::failure("cannot find the installation: the running program's path is unknown");
        // Without a chosen folder, the installation is taken to be the folder that holds the
        // launched executable.
        settings->install_dir = executable->parent_path();
    }
    settings->current_version = current_version_;
    settings->running = std::move(running).value();
    settings->headers = headers_;
    settings->authorization = authorization_;
    settings->pubkey = settings_.pubkey;
    settings->restart = restart_;
    settings->check = check_;
    settings->move = move_ ? move_ : MoveHook(package_install::renameEntry);
    settings->target = target_;
    settings->limits = limits_;
    settings->own_data = settings_.own_data;
    // Added to the copy, not to settings_, so repeated builds do not pile up entries.
    settings->own_data.emplace_back(kInstallationKeyFolder);
    settings->user_agent = std::string(kUserAgentProduct) + " (" + target_ + ")";
    return Updater(std::move(settings));
}

UpdaterPlugin& UpdaterPlugin::installDirectory(fs::path folder) {
    install_dir_ = std::move(folder);
    return *this;
}

UpdaterPlugin& UpdaterPlugin::restartHook(RestartHook hook) {
    restart_ = std::move(hook);
    return *this;
}

UpdaterPlugin& UpdaterPlugin::checkHook(CheckHook hook) {
    check_ = std::move(hook);
    return *this;
}

UpdaterPlugin& UpdaterPlugin::limits(UpdaterLimits limits) {
    limits_ = limits;
    return *this;
}

std::string UpdaterPlugin::restartInPlace() const {
    if (!restart_) return restartProcess();
    // The hook gets an empty path when the executable is unknown, so it must be ready for one.
    return restart_(launchedExecutable().value_or(fs::path()));
}

UpdaterBuilder UpdaterPlugin::builder(const std::string& current_version) const {
    // Only options that were set are handed on; the others keep the builder's own defaults.
    UpdaterBuilder builder(current_version, settings_);
    if (install_dir_) builder.installDirectory(*install_dir_);
    if (restart_) builder.restartHook(restart_);
    if (check_) builder.checkHook(check_);
    if (limits_) builder.limits(*limits_);
    return builder;
}

Outcome<UpdaterBuilder> updaterBuilder(const AppHandle& app) {
    try {
        // A std::logic_error on this line is turned into a failed outcome, so a caller without the
        // plugin gets an error to show, not an exception.
        return app.state<UpdaterPlugin>()->builder(app.config().version);
    } catch (const std::logic_error&) {
        return Outcome<UpdaterBuilder>::failure("the updater is not registered with the application");
    }
}

// ---- check -------------------------------------------------------------------------------------

updater_http::Request requestFor(const Updater::Settings& settings, const Url& endpoint, std::string url, const char* accept) {
    updater_http::Request request;
    request.url = std::move(url);
    request.headers = {{"Accept", accept}, {"User-Agent", settings.user_agent}};
    request.headers.insert(request.headers.end(), settings.headers.begin(), settings.headers.end());
    request.authorization = settings.authorization;
    // The url may differ from the endpoint, so the origin that goes with the credential is named
    // separately and stays the endpoint's.
    request.credential_origin = endpoint;
    return request;
}

namespace {

// Three results are possible: a failure, a success holding an update, and a success holding
// nothing, which means there is no newer version.
Outcome<std::optional<Update>> readManifest(const Updater::Settings& settings, const Url& endpoint, const std::string& body) {
    using Result = Outcome<std::optional<Update>>;
    // The depth is measured on the raw text, before the parser builds anything from it.
    if (!jsonDepthWithin(body)) return Result::failure(jsonTooDeepText("the update manifest"));
    // With false as the last argument a syntax error gives a discarded value and no exception.
    const auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return Result::failure("the update manifest is not a JSON object");
    // A missing key and a value that is not a string both count as absent. That is an error for
    // version, url and signature, but leaves notes and pub_date merely empty.
    const auto text = [&](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto version_text = text(manifest, "version");
    if (!version_text) return Result::failure("the update manifest has no \"version\"");
    const auto version = SemanticVersion::parse(*version_text);
    if (!version) return Result::failure(version.error());
    // Equal and older versions end here: running 1.2.0, an offer of 1.2.0 or 1.2.0-rc.1 is no
    // update. As this precedes the platform lookup, a manifest without an entry for this target is
    // an error only when its version is newer.
    if (version.value().compare(settings.running) <= 0) return std::optional<Update>();

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return Result::failure("the update manifest has no \"platforms\" object");
    const auto platform = platforms->find(settings.target);
    if (platform == platforms->end() || !platform->is_object()) {
        return Result::failure("the platform `" + settings.target + "` was not found in the update manifest's `platforms` object");
    }
    Update update;
    update.current_version = settings.current_version;
    // The text as published, so a leading "v" or build metadata is kept.
    update.version = *version_text;
    update.notes = text(manifest, "notes");
    update.pub_date = text(manifest, "pub_date");
    update.target = settings.target;
    const auto url = text(*platform, "url");
    const auto signature = text(*platform, "signature");
    if (!url || !signature) return Result::failure("the update manifest's `" + settings.target + "` entry lacks \"url\" or \"signature\"");
    update.download_url = *url;
    update.signature = *signature;
    update.raw_json = body;
    update.endpoint = endpoint.text;
    return std::optional<Update>(std::move(update));
}

}  // namespace

// The endpoints are fallbacks for one another: a failed request, a bad status or an unusable
// manifest leads to the next one. The first usable answer ends the search, even when it says there
// is nothing newer. If all fail, only the last error is reported.
Outcome<std::optional<Update>> Updater::check() const {
    using Result = Outcome<std::optional<Update>>;
    std::string last_error = "no update endpoint answered";
    for (const auto& endpoint : settings_->endpoints) {
        auto request = requestFor(*settings_, endpoint, endpoint.text, "application/json");
        request.total_timeout = settings_->limits.check_timeout;
        request.max_body_bytes = settings_->limits.max_manifest_bytes;
        auto response = updater_http::get(request);
        if (!response) {
            last_error = response.error();
            continue;
        }
        const long status = response.value().status;
        // No content means no update. It must be caught before readManifest(), for which an empty
        // body is a failure.
        if (status == 204) return std::optional<Update>();
        if (status < 200 || status > 299) {
            last_error = "the update endpoint answered with status " + std::to_string(status);
            continue;
        }
        auto update = readManifest(*settings_, endpoint, response.value().body);
        // Tests the outcome, not the optional inside it, so "nothing newer" is returned here as
        // well.
        if (update) return update;
        last_error = update.error();
    }
    return Result::failure(last_error);
}

}  // namespace vrex::framework
