// The set-up page's restore: a backup archive uploaded before the clinic is set up is staged in
// the data folder's restore folder, to be put in place at the next start. The upload is spooled
// to disk by the frame, copied to a private temporary file beside the staged one, checked whole,
// and only then renamed to the staged name, so a failed or foreign upload stages nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "http/multipart.hpp"
#include "http/registry.hpp"
#include "http/respond.hpp"
#include "http/setup_gate.hpp"
#include "modules/identity/setup.hpp"
#include "modules/setup/archive.hpp"
#include "modules/setup/handlers.hpp"
#include "modules/setup/restore.hpp"
#include "platform/disk.hpp"

namespace sv::http {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RestoreRefused =
    "This clinic is already set up. Restoring over it would replace every record — stop Sorvantile and use "
    "./scripts/restore.sh instead.";

struct RestoreAnswer {
  std::string clinicName;
  std::string takenAt;
  std::int64_t files = 0;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(RestoreAnswer, (), (clinicName, takenAt, files, version))

// The upload's bytes into a new private file of the restore folder (a name of its own, so two
// uploads at once never mix), flushed; its path, or empty on failure with the file removed.
fs::path saveUpload(const FormPart& part, const fs::path& dir) {
  std::string name = (dir / "incoming-XXXXXX.svbk").string();
  int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) return {};
  const fs::path target = name;
  bool ok = true;
  auto in = part.open();
  std::array<char, 1 << 16> buf;
  try {
    while (*in) {
      in->read(buf.data(), buf.size());
      service::writeAll(fd, buf.data(), static_cast<std::size_t>(in->gcount()), "saving the upload");
    }
    if (in->bad()) ok = false;
  } catch (const std::exception&) {
    ok = false;  // clean-up: the file is removed below and the answer says it could not be saved
  }
  if (::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    std::error_code ec;
    fs::remove(target, ec);
    return {};
  }
  return target;
}

Handler setupRestoreHandler(const Deps& deps) {
  if (!deps.Setup) return notBuilt;
  auto gate = std::make_shared<const SetupGate>(deps.Config);
  return [deps, gate](Request& req, Response& res) {
    std::optional<service::SetupState> state;
    try {
      state = deps.Setup->State(req.ctx);
    } catch (const std::exception& e) {
      deps.Logger.error("request failed", {{"error", e}});
      return writeError(res, 500, "Setup could not be checked.");
    }
    if (hosted(deps) || state->completed) return writeError(res, 403, RestoreRefused);
    auto form = readForm(req);
    if (!form) return writeError(res, 400, "That upload could not be read.");
    if (!gate->admits(req, form->field("setupPin"))) return writeError(res, 403, SetupElsewhere);
    const FormPart* file = form->file("file");
    if (!file) return writeError(res, 400, "No backup file was attached.");
    const auto dir = fs::path(deps.Config.DataDir) / "restore";
    // The staged copy must fit beside the spooled upload.
    auto size = file->file ? file->size : file->body.size();
    if (auto disk = platform::diskSpace(deps.Config.DataDir); disk.ok && size > disk.free)
      return writeError(res, 413, "That backup is larger than the free space on this computer's disk.");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return writeError(res, 500, "The restore folder could not be prepared.");
    const auto staged = fs::path(service::StagedRestorePath(deps.Config.DataDir));
    const auto incoming = saveUpload(*file, dir);
    if (incoming.empty()) return writeError(res, 500, "That backup could not be saved.");
    service::ArchiveManifest m;
    try {
      m = service::VerifyArchive(incoming.string(), staged.filename().string(), &req.ctx);
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove(incoming, ec);
      return writeError(res, 400, e.what());
    }
    if (std::rename(incoming.c_str(), staged.c_str()) != 0) {
      std::error_code ec;
      fs::remove(incoming, ec);
      return writeError(res, 500, "That backup could not be saved.");
    }
    writeJSON(res, 200, RestoreAnswer{m.clinicName, m.takenAt, m.fileCount, m.version});
  };
}

}  // namespace

void addRestoreHandlers(Registry& r) { r.emplace("setupRestoreHandler", setupRestoreHandler); }

}  // namespace sv::http
