/*
 * Finds the file that answers a request path and returns its body with a content type.
 * AssetTable::resolve normalises the path, looks among the files added by withFile, then tries the
 * embedded entries under several names and unpacks the match with Brotli. Nothing unpacked is
 * kept, so each request for an embedded file decompresses it again.
 */
#include "vrex_framework/Assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vrex::framework {

std::string contentTypeFor(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    // Cutting at the last slash first keeps a dot in a folder name from counting: "/v1.2/readme"
    // has no extension and gets the general binary type.
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return std::string(type);
    }
    return "application/octet-stream";
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    for (const auto& entry : entries_) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

std::optional<std::string> decompressAsset(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    // Holds the room available on the way in and the bytes written on the way out.
    size_t decoded = out.size();
    const auto status = BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream that ends early still decodes successfully: 80 bytes where original_size says 100
    // are caught by the second test. A longer one fails for lack of room.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) return std::nullopt;
    return out;
}

std::optional<ServedAsset> AssetTable::resolve(std::string_view path, Unnamed unnamed) const {
    // "docs/" becomes "/docs", then "/docs", "/docs/index.html" and "/docs.html" are tried in
    // turn. An empty path becomes "/", whose empty stem leads to "/index.html" without a doubled
    // slash.
    std::string base(path);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
    const std::string stem = base == "/" ? std::string() : base;
    if (const auto made = made_at_run_time_.find(base); made != made_at_run_time_.end()) {
        return ServedAsset{made->first, contentTypeFor(made->first), made->second};
    }
    const EmbeddedAsset* entry = find(base);
    if (entry == nullptr) entry = find(stem + "/index.html");
    if (entry == nullptr) entry = find(stem + ".html");
    // Only on the caller's wish does an unknown path get the main page; otherwise it stays
    // unanswered.
    if (entry == nullptr && unnamed == Unnamed::ThePage) entry = find("/index.html");
    if (entry == nullptr) return std::nullopt;
    auto body = decompressAsset(*entry);
    if (!body) return std::nullopt;
    return ServedAsset{std::string(entry->path), contentTypeFor(entry->path), std::move(*body)};
}

// Leaves this table as it was and returns a changed copy. The path needs a leading slash and no
// trailing one, as resolve compares it with the normalised form; a second file at the same path
// replaces the first.
AssetTable AssetTable::withFile(std::string path, std::string body) const {
    AssetTable table = *this;
    table.made_at_run_time_.insert_or_assign(std::move(path), std::move(body));
    return table;
}

}  // namespace vrex::framework
