#pragma once
// The web client's files. The staff's single-page client is a folder of static files, built
// into the program (sv_webassets, made from web/dist at build time) or read from the folder
// named by SORVANTILE_WEB_DIR. SPAHandler answers every path that no route matches:
//  - /api and /api/...: the JSON 404, never the page;
//  - a file of the tree: sent unchanged, with its folder's cache rule and the usual handling of
//    conditional and range requests;
//  - anything else: the index page, every bare "<script>" tag carrying the request's nonce, so
//    that the page's inline scripts may run under the Content-Security-Policy.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.hpp"

namespace sv::config {
struct Config;
}

namespace sv::http {

// What a path of a tree names.
struct FileInfo {
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch; 0 when unknown
  std::string etag;           // a strong validator, quoted; empty when there is none
};

// Bytes of a file: borrowed from the program's own data (they outlive every response) or read
// into a string of their own.
using FileBytes = std::variant<std::string_view, std::string>;

// The index page, with the places where a request's nonce goes found once when it was read.
class IndexPage {
 public:
  // A page whose bytes live as long as the program.
  static std::shared_ptr<const IndexPage> lasting(std::string_view text);
  static std::shared_ptr<const IndexPage> owned(std::string text);

  std::string_view text() const noexcept { return text_; }
  bool isLasting() const noexcept { return lasting_; }
  // The page with ` nonce="<nonce>"` inside every bare "<script>" tag.
  std::string withNonce(std::string_view nonce) const;

 private:
  IndexPage() = default;
  void scan();
  std::string owned_;
  std::string_view text_;
  bool lasting_ = false;
  std::vector<std::size_t> inserts_;  // just after the "<script" of each bare tag
};

// A read-only tree of files addressed by cleaned relative paths ("fonts/a.woff2", never
// empty, no leading "/"). A path with an empty, "." or ".." segment, a backslash or a NUL names
// nothing, whatever the caller did before.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // Nothing when the path names nothing in the tree.
  virtual std::optional<FileInfo> stat(std::string_view path) const = 0;
  // The bytes [offset, offset + length) of a file. Throws sv::Error (of the kind ErrNotFound
  // when the file is no longer there).
  virtual FileBytes read(std::string_view path, std::uint64_t offset, std::uint64_t length) const = 0;
  // Nothing when index.html is missing or cannot be read.
  virtual std::shared_ptr<const IndexPage> indexPage() const = 0;
};

// One file built into the program; the generated sources of sv_webassets define them.
struct EmbeddedFile {
  std::string_view path;  // in the tree: "_app/version.json"
  std::string_view data;
  std::int64_t modified;  // seconds since the epoch, fixed at build time
  std::string_view etag;  // strong, quoted, from a hash of the content
};

// The built-in files. The index page's nonce places are found once, here.
class EmbeddedTree final : public FileTree {
 public:
  explicit EmbeddedTree(std::span<const EmbeddedFile* const> files);
  std::optional<FileInfo> stat(std::string_view path) const override;
  FileBytes read(std::string_view path, std::uint64_t offset, std::uint64_t length) const override;
  std::shared_ptr<const IndexPage> indexPage() const override;

 private:
  const EmbeddedFile* find(std::string_view path) const;
  std::vector<const EmbeddedFile*> files_;  // sorted by path
  std::vector<std::string> folders_;        // sorted
  std::shared_ptr<const IndexPage> index_;
};

// A folder on disk with the same layout, read afresh on every request, so that a changed file
// is served changed at once. Nothing outside the folder is reachable: a symbolic link that
// leads out of it names nothing.
class FolderTree final : public FileTree {
 public:
  explicit FolderTree(std::string root);
  std::optional<FileInfo> stat(std::string_view path) const override;
  FileBytes read(std::string_view path, std::uint64_t offset, std::uint64_t length) const override;
  std::shared_ptr<const IndexPage> indexPage() const override;

 private:
  std::string root_;
};

// The files the client is served from: the folder named by WebDir when it is set, else the
// built-in ones.
std::shared_ptr<const FileTree> webFiles(const config::Config& cfg, std::shared_ptr<const FileTree> assets);

// Sends files of a tree as a static-file server does: a content type by extension, ETag and
// Last-Modified, conditional requests (304, 412) and a single byte range (206, 416). A folder
// is refused with 404; its contents are never listed.
class FileServer {
 public:
  explicit FileServer(std::shared_ptr<const FileTree> files) : files_(std::move(files)) {}
  // Serves the cleaned path, which the tree has just described as `info`.
  void serve(const Request& req, Response& res, std::string_view path, const FileInfo& info) const;

 private:
  std::shared_ptr<const FileTree> files_;
};

class SPAHandler {
 public:
  explicit SPAHandler(std::shared_ptr<const FileTree> files) : files_(files), server_(std::move(files)) {}

  // The router's handler for every unmatched path, whatever the method.
  void ServeHTTP(Request& req, Response& res) const;
  void operator()(Request& req, Response& res) const { ServeHTTP(req, res); }
  // The index page with the request's nonce; 503 when the tree has none.
  void serveIndex(Request& req, Response& res) const;

 private:
  std::shared_ptr<const FileTree> files_;
  FileServer server_;
};

}  // namespace sv::http

namespace sv::web {
// The web client built into the program, made from web/dist at build time; defined by the
// generated library sv_webassets. One tree for the whole process.
std::shared_ptr<const http::FileTree> Assets();
}  // namespace sv::web
