// The study's DICOM objects: uploads read into temporary files (ZIPs opened in turn), checked
// against the study's patient, stored once per SOP Instance UID and drawn as previews; the
// viewer's list, frames, originals and the study's ZIP.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/none.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/viewstream.hpp"
#include "domain/records.hpp"
#include "domain/zip_writer.hpp"
#include "imaging/frames.hpp"
#include "imaging/picture.hpp"
#include "imaging/read.hpp"
#include "imaging/samples.hpp"
#include "modules/lab/lab_reports.hpp"
#include "modules/radiology/files.hpp"
#include "modules/radiology/queries.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/radiology/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MaxObject = 1ull << 30;    // one file or ZIP entry
constexpr std::uint64_t MaxUnpacked = 4ull << 30;  // all that one upload's ZIPs unpack
constexpr int MaxEntries = 5000;                   // ZIP entries of one upload
// The side handed to imaging::Frames for stored previews and for Windowed alike.
constexpr int PreviewSide = 1024;
// Limits the stored previews of one object. Windowed does not use it and sets its own limit from
// the frame asked for.
constexpr int MostPreviews = 300;

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
std::system_error sysError(std::string_view what) {
  return std::system_error(errno, std::generic_category(), std::string(what));
}

// Splits at either kind of slash, since names may come from Windows: "scans\IM1.dcm" gives
// "IM1.dcm".
std::string baseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A source of bytes: up to n into out, 0 at the end; throws on a read error.
using Source = std::function<std::size_t(char* out, std::size_t n)>;

// Holds the stream by reference, so the stream has to outlive the Source. Reaching the end sets
// eof and fail but not bad: the last short read still returns its bytes, and the next one returns
// 0.
Source streamSource(std::istream& in) {
  return [&in](char* out, std::size_t n) {
    in.read(out, static_cast<std::streamsize>(n));
    if (in.bad()) throw Error("reading the upload");
    return static_cast<std::size_t>(in.gcount());
  };
}

struct Copied {
  std::uint64_t size = 0;
  std::string sha256;
};

// Copies at most `most` + 1 bytes into the file, with their SHA-256.
Copied copyInto(int fd, const Source& from, std::uint64_t most) {
  // Owned by a unique_ptr, so the digest is freed also when a read or write throws.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
  std::string buf(1 << 16, '\0');
  Copied c;
  // The one byte beyond the limit is how the caller tells a file of exactly `most` bytes from a
  // longer one: a size of most + 1 means too large, and the rest is not read.
  while (c.size <= most) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), most + 1 - c.size));
    auto got = from(buf.data(), want);
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), got);
    // write may take only part of the buffer or be interrupted by a signal, so it goes on from
    // where it stopped until the whole chunk is out.
    for (std::size_t done = 0; done < got;) {
      auto n = ::write(fd, buf.data() + done, got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw wrap(sysError("write"), "storing the upload");
      done += static_cast<std::size_t>(n);
    }
    c.size += got;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md.get(), out, &n);
  c.sha256 = hex(std::string_view(reinterpret_cast<char*>(out), n));
  return c;
}

// A file removed when it goes out of scope, unless released.
struct TempFile {
  fs::path path;
  int fd = -1;
  explicit TempFile(const fs::path& folder) {
    std::string name = (folder / "incoming-XXXXXXXXXX.dcm").string();
    // The 4 is the length of ".dcm", which mkostemps leaves in place while it fills in the X's
    // before it, changing name itself. The file lies in the study's own folder because AddDICOM
    // later hard-links it, and a hard link cannot cross file systems.
    fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) throw wrap(sysError("mkstemps"), "making a temporary file");
    path = name;
  }
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
  // Hands the file over: the descriptor is closed and the path emptied, so the destructor does
  // nothing and the new owner has to remove the file.
  fs::path release() {
    ::close(fd);
    fd = -1;
    return std::exchange(path, {});
  }
};

}  // namespace

// The base class is initialised before files_, so the count is read before the vector is moved
// away.
MismatchError::MismatchError(std::vector<DICOMMismatch> files)
    : Error(ErrPatientMismatch,
            fmt::format("{} of the files name another patient: check before keeping them", files.size())),
      files_(std::move(files)) {
  static_cast<Error&&>(*this).asRefusal(409);
}

// A matching ID settles it whatever the name says. Otherwise each word of the file's name has to
// occur somewhere in the study's name, in any order and ignoring case: "RAO^ANITA" fits "Anita
// Rao", "RAO^SUNITA" does not.
bool samePatient(std::string_view studyName, std::string_view studyCode, std::string_view fileName,
                 std::string_view fileID) {
  auto id = trimSpace(fileID);
  if (!id.empty() && asciiLower(id) == asciiLower(trimSpace(studyCode))) return true;
  std::string name = asciiLower(fileName);
  // DICOM parts a name with "^"; that, dots and commas count as spaces, so the words can be
  // compared one by one.
  for (auto& c : name)
    if (c == '^' || c == '.' || c == ',') c = ' ';
  const auto study = asciiLower(studyName);
  bool any = false;
  for (std::size_t i = 0; i < name.size();) {
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
    auto j = i;
    while (j < name.size() && !std::isspace(static_cast<unsigned char>(name[j]))) ++j;
    if (j > i) {
      any = true;
      if (study.find(name.substr(i, j - i)) == std::string::npos) return false;
    }
    i = j;
  }
  // Reached when no word failed. A file with no name passes only if it has no ID either; a
  // differing ID with no name to weigh against it is a mismatch.
  return any || id.empty();
}

// Works byte by byte: letters, digits and dots stay, anything else becomes "_". A UID such as
// 1.2.840 passes unchanged, while "T2 axial" becomes "T2_axial".
std::string safeFileName(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (!(c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = '_';
  return out;
}

// Another extension is replaced and a missing one added: "IM1.ima" and "IM1" both give "IM1.dcm".
std::string downloadName(std::string_view name) {
  if (extensionOf(name) == ".dcm") return std::string(name);
  auto ext = extensionOf(name);
  return std::string(name.substr(0, name.size() - ext.size())) + ".dcm";
}

// The state of one AddDICOM call, shared by each add() it leads to. The entry and byte totals
// therefore run over all ZIPs of the upload together, not per ZIP. A staged file with an empty
// path has been dealt with already.
struct Radiology::Reading {
  struct Staged {
    fs::path path;
    std::string name;
    imaging::Info info;
    std::uint64_t size = 0;
    std::string hash;
    bool mismatch = false;
  };
  fs::path folder;
  std::vector<Staged> staged;
  DICOMAdded counts;
  int entries = 0;
  std::uint64_t unpacked = 0;
  // Every way out removes what was not stored.
  ~Reading() {
    for (auto& s : staged)
      if (!s.path.empty()) removeQuietly(s.path);
  }
};

struct Radiology::ImagePath {
  fs::path path;
  std::string name;
  std::int64_t studyId = 0;
};

fs::path Radiology::imageDir(std::int64_t studyId) const {
  return fs::path(dir_) / "dicom" / fmt::format("study-{}", studyId);
}

// Frames count from 0: frame 3 of image 12 is dicom/previews/12/0003.jpg.
fs::path Radiology::previewPath(std::int64_t imageId, std::int64_t n) const {
  return fs::path(dir_) / "dicom" / "previews" / std::to_string(imageId) / fmt::format("{:04d}.jpg", n);
}

namespace {

struct Zip {
  zip_t* z = nullptr;
  ~Zip() {
    // zip_discard closes the archive without writing anything back, which is all that reading
    // needs.
    if (z) zip_discard(z);
  }
};

}  // namespace

// Reads one upload, or one entry of a ZIP, into a temporary file of the study's folder: a ZIP is
// opened and its entries read in turn (one level deep), a DICOM object staged, anything else
// counted and removed.
void Radiology::add(Reading& r, const std::string& name, const Source& body, int depth) const {
  // Decided by the name alone; a ZIP under another extension goes on to imaging::Read like any
  // other file.
  const bool zip = extensionOf(name) == ".zip";
  if (zip && depth > 0) {  // a ZIP inside a ZIP is not opened
    ++r.counts.notDicom;
    return;
  }
  // Declared before the Zip below, so the archive is closed before its file is removed. Every
  // return and throw removes the file, except where release() hands it on.
  TempFile temp(r.folder);
  Source counted = body;
  if (depth > 0) {
    // What ZIPs unpack is counted as it is written, whatever their entries declare.
    counted = [&](char* out, std::size_t n) {
      auto got = body(out, n);
      r.unpacked += got;
      if (r.unpacked > MaxUnpacked) throw refuse(ErrTooLarge, 413);
      return got;
    };
  }
  const auto copied = copyInto(temp.fd, counted, MaxObject);
  // Holds for the ZIP itself as well as for each entry and each single file.
  if (copied.size > MaxObject) throw refuse(ErrTooLarge, 413);
  if (zip) {
    int err = 0;
    Zip z{zip_open(temp.path.c_str(), ZIP_RDONLY, &err)};
    if (!z.z) {
      ++r.counts.notDicom;
      return;
    }
    const auto n = zip_get_num_entries(z.z, 0);
    for (zip_int64_t i = 0; i < n && r.entries < MaxEntries; ++i) {
      // Counted before the entry is looked at, so folders and skipped entries use up the allowance
      // too. The loop stops at MaxEntries across the whole upload.
      ++r.entries;
      const char* entry = zip_get_name(z.z, static_cast<zip_uint64_t>(i), 0);
      if (!entry) continue;
      std::string entryName(entry);
      // Folders carry no data, and a DICOMDIR is an index of the other files rather than an image.
      if (entryName.empty() || entryName.back() == '/' || asciiLower(baseName(entryName)) == "dicomdir") continue;
      std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z.z, static_cast<zip_uint64_t>(i), 0),
                                                           zip_fclose);
      // An entry that cannot be opened is skipped, whereas one that breaks while being read ends
      // the upload.
      if (!f) continue;
      // The entry goes through the same path as an upload, one level deeper, so its bytes count
      // towards MaxUnpacked and a ZIP among the entries is only counted. The lambda borrows f,
      // which lives until this turn of the loop ends.
      add(r, entryName,
          [&](char* out, std::size_t want) -> std::size_t {
            auto got = zip_fread(f.get(), out, want);
            // A broken entry (its data or CRC) is the upload's fault: refused, nothing stored.
            if (got < 0)
              throw refuse(fmt::format("{} in {} could not be read: {}", baseName(entryName), baseName(name),
                                       zip_file_strerror(f.get())),
                           400);
            return static_cast<std::size_t>(got);
          },
          depth + 1);
    }
    return;
  }
  imaging::Info info;
  try {
    info = imaging::Read(temp.path);
  } catch (const Error& e) {  // clean-up: a file that is no DICOM is only counted, as the upload answers
    // Only "not DICOM" is let pass; another error ends the whole upload, and the Reading removes
    // what was staged.
    if (!is(e, imaging::ErrNotDICOM)) throw;
    ++r.counts.notDicom;
    return;
  }
  // From here the Reading owns the file and removes it unless AddDICOM deals with it first.
  r.staged.push_back({temp.release(), name, std::move(info), copied.size, copied.sha256});
}

// Works in two passes. The first reads and checks all the uploads without recording anything, so a
// refusal there keeps nothing. The second stores the objects one by one, each in its own
// transaction, so an error on a later object leaves the earlier ones stored.
DICOMAdded Radiology::AddDICOM(const Ctx& ctx, std::int64_t studyId, const std::vector<DICOMUpload>& uploads,
                               bool keep, bool mock, const Staff& by) const {
  const auto study = Study(ctx, studyId);
  // Declared sizes are tested before anything is written to disk; copyInto measures the real size
  // later, as a declared one may be absent.
  for (const auto& u : uploads)
    if (u.size && *u.size > MaxObject) throw refuse(ErrTooLarge, 413);
  Reading r;
  r.folder = imageDir(studyId);
  makeFolder(r.folder);
  for (const auto& u : uploads) {
    ctx.check();
    add(r, u.name, streamSource(*u.body), 0);
  }
  if (r.staged.empty()) throw refuse(ErrNoneDICOM, 400);

  std::vector<DICOMMismatch> mismatched;
  for (auto& s : r.staged) {
    if (samePatient(study.patientName, study.patientCode, s.info.PatientName, s.info.PatientID)) continue;
    s.mismatch = true;
    mismatched.push_back({displayName(s.name), s.info.PatientName, s.info.PatientID});
  }
  // Without keep, one mismatch holds back the whole upload, the matching files too. With keep they
  // are stored and their rows carry the mismatch flag.
  if (!mismatched.empty() && !keep) throw MismatchError(std::move(mismatched));

  auto& out = r.counts;
  for (auto& s : r.staged) {
    ctx.check();
    const auto& info = s.info;
    // The temporary stays the Reading's until it is dealt with, so that any way out removes it.
    const auto& temp = s.path;
    auto done = [&s] {
      removeQuietly(s.path);
      s.path.clear();
    };
    // Catches an object stored earlier, also by this same upload, without starting a transaction.
    // Two requests at the same moment can both pass; the unique key then decides, in the catch
    // below.
    if (info.SOPInstanceUID.empty() ||
        db_->Value<std::int64_t>(ctx, q::radiology_image_count_sop, studyId, info.SOPInstanceUID) > 0) {
      done();
      ++out.already;
      continue;
    }
    const auto fileName = safeFileName(info.SOPInstanceUID) + ".dcm";
    // Kept relative to dir_, which imagePath and Originals put in front again. It has to name the
    // same place as imageDir plus fileName.
    const auto stored = fmt::format("dicom/study-{}/{}", studyId, fileName);
    const auto final = r.folder / fileName;
    const bool isMock = mock || info.Institution == "SORVANTILE-MOCK";
    std::int64_t id = 0;
    bool linked = false;
    try {
      // The row first: only the request whose row holds the unique key puts its file in place,
      // and by exclusive creation, so a second upload of the object never touches the first's file.
      db_->InTx(ctx, [&](store::Tx& tx) {
        id = tx.InsertID(ctx, q::radiology_image_insert, studyId, stored, displayName(s.name),
                         static_cast<std::int64_t>(s.size), s.hash, info.SOPInstanceUID, info.SeriesInstanceUID,
                         info.StudyInstanceUID, info.TransferSyntax, info.Modality, info.SeriesDescription,
                         static_cast<std::int64_t>(info.InstanceNumber), info.PatientName, info.PatientID,
                         info.StudyDate, info.Manufacturer, info.Model, static_cast<std::int64_t>(info.Rows),
                         static_cast<std::int64_t>(info.Columns), static_cast<std::int64_t>(std::max(info.Frames, 1LL)),
                         static_cast<std::int64_t>(info.BitsStored), info.FrameTimeMS,
                         static_cast<std::int64_t>(s.mismatch), static_cast<std::int64_t>(isMock),
                         by.id ? std::optional(by.id) : std::nullopt, clock_->now());
        // link fails if the target exists, where a rename would overwrite it. Inside the
        // transaction, a failed link also takes the row back.
        if (::link(temp.c_str(), final.c_str()) != 0) throw wrap(sysError("link"), "putting the file in place");
        // Tells a failed commit from a failed link. If the link failed, the file under that name
        // may belong to another request and must not be removed.
        linked = true;
      });
    } catch (const std::exception& e) {
      // Clears s.path, and temp with it, since temp only refers to it. From here on final is the
      // path to use.
      done();
      if (store::IsUniqueViolation(e)) {
        ++out.already;
        continue;
      }
      if (linked) removeQuietly(final);  // the row did not commit: the file is no one's
      throw wrap(e, "recording the image");
    }
    done();
    // Drawn after the row and the file are in place, because the preview folder is named by the
    // new row's id. An object without previews is still kept and counted in both notShown and
    // kept.
    const auto previews = makePreviews(id, final);
    if (previews == 0) ++out.notShown;
    alsoTry(log_, "counting the previews", [&] { db_->Exec(ctx, q::radiology_image_previews, previews, id); });
    ++out.kept;
    out.sizeBytes += static_cast<std::int64_t>(s.size);
  }
  changed(ctx, studyId);
  return out;
}

// Returns how many previews were written. AddDICOM calls it for a new object and Preview when a
// file is missing; redrawing replaces the files under the same names.
std::int64_t Radiology::makePreviews(std::int64_t imageId, const fs::path& stored) const {
  const auto folder = previewPath(imageId, 0).parent_path();
  try {
    makeFolder(folder);
  } catch (const Error&) {  // clean-up: no previews is an object shown as "cannot be shown", kept all the same
    return 0;
  }
  std::int64_t written = 0;
  // The two zeros stand where Windowed passes a centre and a width.
  imaging::Frames(stored, PreviewSide, MostPreviews, 0, 0, [&](images::Image&& picture) {
    const auto bytes = imaging::JPEG(picture);
    // Written whole under a temporary name, so a reader never opens half a preview.
    const auto path = previewPath(imageId, written);
    // A name of this drawing's own: two requests redrawing one image never write one file.
    auto part = path;
    part += "." + hex(randomBytes(6)) + ".part";
    {
      std::ofstream f(part, std::ios::binary | std::ios::trunc);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Flushed explicitly so that a write error, such as a full disk, shows before the rename;
      // the stream closes at the end of this block.
      if (!f.flush()) throw Error("writing a preview");
    }
    std::error_code ec;
    fs::permissions(part, fs::perms(0644), ec);
    // Replaces an existing preview in one step. It also overwrites ec, so a failure to set the
    // permissions is ignored and only a failed rename counts.
    fs::rename(part, path, ec);
    if (ec) {
      removeQuietly(part);
      throw Error("writing a preview");
    }
    ++written;
  });
  return written;
}

// Turns an image id into its file, name and study. An unknown id ends in not found here, so the
// callers need no check of their own.
Radiology::ImagePath Radiology::imagePath(const Ctx& ctx, std::int64_t imageId) const {
  auto row = db_->Maybe<ImagePathRow>(ctx, q::radiology_image_path, imageId);
  if (!row) throw Error(ErrNotFound);
  return {fs::path(dir_) / row->storedPath, std::move(row->originalName), row->studyId};
}

std::int64_t Radiology::ImageStudy(const Ctx& ctx, std::int64_t imageId) const {
  return imagePath(ctx, imageId).studyId;
}

std::vector<StudyImage> Radiology::Images(const Ctx& ctx, std::int64_t studyId) const {
  std::vector<StudyImage> out;
  for (auto& r : db_->All<StudyImageRow>(ctx, q::radiology_images_of, studyId)) {
    StudyImage i{.id = r.id,
                 .name = std::move(r.originalName),
                 .sizeBytes = r.sizeBytes,
                 .modality = std::move(r.modality),
                 .series = std::move(r.seriesDesc),
                 .seriesUid = std::move(r.seriesUid),
                 .instance = r.instanceNo,
                 .filePatient = std::move(r.filePatient),
                 .studyDate = std::move(r.studyDate),
                 .machine = std::string(trimSpace(r.manufacturer + " " + r.model)),
                 .rows = r.rowsPx,
                 .cols = r.colsPx,
                 .frames = r.frames,
                 .bits = r.bits,
                 .previews = r.previews,
                 .addedBy = std::move(r.addedBy),
                 .addedAt = r.addedAt ? RFC3339(*r.addedAt) : ""};
    // Set only when there is something to say; otherwise the field keeps its default.
    if (r.frameTimeMs != 0) i.frameTimeMs = r.frameTimeMs;
    if (r.mismatchKept) i.mismatchKept = true;
    if (r.mock) i.mock = true;
    out.push_back(std::move(i));
  }
  return out;
}

namespace {

// A missing or unreadable file gives nullopt rather than an error, which Preview takes as the sign
// to draw it.
std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string Radiology::Preview(const Ctx& ctx, std::int64_t imageId, std::int64_t n) const {
  const auto image = imagePath(ctx, imageId);
  if (n < 0) throw refuse(imaging::ErrCannotShow, 422);
  if (auto bytes = readWhole(previewPath(imageId, n))) return *bytes;
  // The files can be drawn again from the original. A frame beyond those drawn is still missing
  // afterwards and is refused.
  if (makePreviews(imageId, image.path) > 0)
    if (auto bytes = readWhole(previewPath(imageId, n))) return *bytes;
  throw refuse(imaging::ErrCannotShow, 422);
}

std::string Radiology::Windowed(const Ctx& ctx, std::int64_t imageId, std::int64_t n, double centre,
                                double width) const {
  const auto image = imagePath(ctx, imageId);
  if (n < 0) throw refuse(imaging::ErrCannotShow, 422);
  // Every earlier frame is drawn on the way; only the one asked for is kept.
  std::optional<images::Image> wanted;
  std::int64_t at = 0;
  // Frame n needs n + 1 frames drawn: for n = 2 that is 3, numbered 0 to 2 by `at`. The limit
  // keeps a huge n within int.
  const int most = static_cast<int>(std::min<std::int64_t>(n + 1, std::numeric_limits<int>::max()));
  auto shown = imaging::Frames(image.path, PreviewSide, most, centre, width, [&](images::Image&& p) {
    if (at++ == n) wanted = std::move(p);
  });
  if (shown.error) {
    if (is(*shown.error, imaging::ErrCannotShow)) throw refuse(imaging::ErrCannotShow, 422);
    throw *shown.error;
  }
  // Drawing went well but ended before frame n, so the object has no such frame.
  if (!wanted) throw Error(ErrNotFound);
  return imaging::JPEG(*wanted);
}

OriginalFile Radiology::Original(const Ctx& ctx, std::int64_t imageId) const {
  auto image = imagePath(ctx, imageId);
  OriginalFile out;
  out.file.open(image.path, std::ios::binary);
  std::error_code ec;
  out.size = fs::file_size(image.path, ec);
  // A file that will not open and one whose size cannot be read both end as not found, even though
  // the row exists.
  if (!out.file || ec) throw Error(ErrNotFound);
  out.name = downloadName(image.name);
  return out;
}

// The rows are read and an empty study refused now, before any byte is put out. The returned
// function owns copies of the rows and the folder and uses neither ctx nor this, so it can run
// after this call has returned.
std::function<void(const Radiology::Put&)> Radiology::Originals(const Ctx& ctx, std::int64_t studyId) const {
  auto rows = db_->All<StudyImageRow>(ctx, q::radiology_images_of, studyId);
  if (rows.empty()) throw Error(ErrNotFound);
  return [rows = std::move(rows), dir = dir_](const Put& put) {
    ZipWriter zip(put);
    std::string buf(1 << 18, '\0');
    int number = 0;
    for (const auto& r : rows) {
      const auto path = fs::path(dir) / r.storedPath;
      std::ifstream f(path, std::ios::binary);
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (!f || ec) throw Error(fmt::format("opening {}: {}", r.storedPath, ec ? ec.message() : "cannot be read"));
      // Series whose names clean up to the same text share a folder. Their files cannot collide,
      // because the number runs on: T1/IM0001 and T1/IM0002, then T2/IM0003.
      const auto folder = r.seriesDesc.empty() ? std::string("series") : safeFileName(r.seriesDesc);
      // Numbered through the whole study, not per series.
      zip.begin(fmt::format("{}/IM{:04d}.dcm", folder, ++number), size);
      std::uint64_t copied = 0;
      while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto got = static_cast<std::size_t>(f.gcount());
        if (got == 0) break;
        zip.write(std::string_view(buf.data(), got));
        copied += got;
      }
      // The size was given to the ZIP before the bytes, so a file that changed length meanwhile
      // has to stop the archive instead of leaving a wrong entry.
      if (f.bad() || copied != size) throw Error(fmt::format("reading {}", r.storedPath));
      zip.end();
    }
    zip.finish();
  };
}

DICOMAdded Radiology::AddSample(const Ctx& ctx, std::int64_t studyId, std::string_view kind, const Staff& by) const {
  if (std::none_of(imaging::sampleTitles.begin(), imaging::sampleTitles.end(),
                   [&](const auto& t) { return t.first == kind; }))
    throw refuse(ErrNoSuchSample, 400);
  const auto study = Study(ctx, studyId);
  // Made with the study's own patient name and code, because AddDICOM is called with keep false
  // and would refuse another patient's. The mock argument marks the row.
  const auto bytes = imaging::Sample(kind, study.patientName, study.patientCode, fmt::format("RAD-{}", studyId));
  // Reads from bytes, so both have to live until AddDICOM returns.
  ViewStream body(bytes);
  return AddDICOM(ctx, studyId, {{fmt::format("sample-{}.dcm", kind), &body}}, false, true, by);
}

}  // namespace sv::service
