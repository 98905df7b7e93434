// The web page compiled into the program: a table of files addressed by their path from the web
// folder's root ("/index.html"), each stored Brotli-compressed, and the lookup the hosts serve
// the page from. The table is written at build time by embed_assets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrex::framework {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html"
    const std::uint8_t* data = nullptr;  // Brotli stream
    std::size_t size = 0;
    std::size_t original_size = 0;
};

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string content_type;
    std::string body;  // decompressed
};

// The content type of a file name by its extension; application/octet-stream when unknown.
std::string contentTypeFor(std::string_view path);

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

    std::size_t size() const { return entries_.size(); }
    const EmbeddedAsset* find(std::string_view path) const;

    // What answers a path that names no entry: the page ("/index.html"), or nothing.
    enum class Unnamed { ThePage, Nothing };

    // The entry of path; else of path + "/index.html"; else of path + ".html"; else, as `unnamed`
    // says, "/index.html". None when even that is missing or an entry does not decompress. A file
    // made at run time (withFile) answers before an embedded entry of the same path.
    std::optional<ServedAsset> resolve(std::string_view path, Unnamed unnamed = Unnamed::ThePage) const;

    // A copy of this table in which path ("/config.js") is answered with body, for a file the
    // program makes when it starts.
    AssetTable withFile(std::string path, std::string body) const;

private:
    std::span<const EmbeddedAsset> entries_;
    std::map<std::string, std::string, std::less<>> made_at_run_time_;
};

// The decompressed content of one entry; none when the stream is damaged.
std::optional<std::string> decompressAsset(const EmbeddedAsset& asset);

}  // namespace vrex::framework
