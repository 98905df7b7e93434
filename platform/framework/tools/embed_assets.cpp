// embed_assets: the build step that compiles a web folder into the program. Writes a C++ source
// with one Brotli-compressed entry per file (sorted by path) and a function that returns the
// table:  embed_assets <web folder> <output.cpp> <qualified function name> [<page path>=<file>...]
// Each further argument adds a file made by the build (such as the page's configuration) under
// the given path of the page.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> compress(const std::string& data) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

// A file name as the body of a C++ string literal: quotes and backslashes escaped, every byte
// outside printable ASCII as a three-digit octal escape (which can never swallow the next
// character, as a hexadecimal escape would).
std::string stringLiteralBody(const std::string& text) {
    std::string body;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            body += '\\';
            body += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            body += escaped;
        } else {
            body += c;
        }
    }
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_assets <web folder> <output.cpp> <namespace::function> [<page path>=<file>...]\n";
        return 2;
    }
    const fs::path root = argv[1];
    const std::string function = argv[3];
    const auto split = function.rfind("::");
    const std::string ns = split == std::string::npos ? "" : function.substr(0, split);
    const std::string name = split == std::string::npos ? function : function.substr(split + 2);

    // Page path and file, sorted by page path.
    std::vector<std::pair<std::string, fs::path>> files;
    // The page's own tests live in its tests folder and are not part of the page.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it.depth() == 0 && it->is_directory() && it->path().filename() == "tests") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            files.emplace_back("/" + fs::relative(it->path(), root).generic_string(), it->path());
        }
    }
    for (int i = 4; i < argc; ++i) {
        const std::string extra = argv[i];
        const auto equals = extra.find('=');
        if (equals == std::string::npos || equals == 0 || extra[0] != '/') {
            std::cerr << "embed_assets: expected <page path>=<file>, got '" << extra << "'\n";
            return 2;
        }
        const std::string page_path = extra.substr(0, equals);
        const auto same = [&](const auto& entry) { return entry.first == page_path; };
        if (std::any_of(files.begin(), files.end(), same)) {
            std::cerr << "embed_assets: " << page_path << " is already a file of the web folder\n";
            return 2;
        }
        files.emplace_back(page_path, fs::path(extra.substr(equals + 1)));
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Written by embed_assets from the web folder; do not edit.\n"
        << "#include \"vrex_framework/Assets.h\"\n\nnamespace {\n\n";
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string content = readAll(files[i].second);
        const auto packed = compress(content);
        out << "const unsigned char kAsset" << i << "[] = {";
        for (std::size_t b = 0; b < packed.size(); ++b) out << (b % 24 == 0 ? "\n  " : "") << int(packed[b]) << ',';
        out << "\n};\n";
        const std::string& path = files[i].first;
        rows.push_back("  {\"" + stringLiteralBody(path) + "\", kAsset" + std::to_string(i) + ", " + std::to_string(packed.size()) + ", " +
                       std::to_string(content.size()) + "},");
    }
    out << "\nconst vrex::framework::EmbeddedAsset kAssets[] = {\n";
    for (const auto& row : rows) out << row << '\n';
    out << "};\n\n}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    out << "const vrex::framework::AssetTable& " << name << "() {\n"
        << "  static const vrex::framework::AssetTable table{kAssets};\n  return table;\n}\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

    // Rewrite only on change, so an unchanged web folder rebuilds nothing.
    const std::string text = out.str();
    if (fs::exists(argv[2]) && readAll(argv[2]) == text) return 0;
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
