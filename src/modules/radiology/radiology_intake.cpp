// What imaging machines store: each object filed to its study by the accession number the
// worklist gave, or by the patient's code, or kept in the inbox with the reason until staff file
// it by hand. And the mock machine's test study, sent through the server's own listener.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/ctx.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "dicomnet/send.hpp"
#include "dicomnet/server.hpp"
#include "imaging/read.hpp"
#include "imaging/samples.hpp"
#include "modules/radiology/files.hpp"
#include "modules/radiology/queries.hpp"
#include "modules/radiology/radiology.hpp"
#include "modules/radiology/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

namespace {

std::system_error intakeError(std::string_view what) {
  return std::system_error(errno, std::generic_category(), std::string(what));
}

// Writes the bytes into a file that did not exist; false when the name is taken.
bool writeNew(const std::filesystem::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) throw wrap(intakeError("open"), fmt::format("writing {}", p.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = intakeError("write");
      ::close(fd);
      removeQuietly(p);
      throw wrap(e, fmt::format("writing {}", p.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    auto e = intakeError("close");
    removeQuietly(p);
    throw wrap(e, fmt::format("writing {}", p.string()));
  }
  return true;
}

// Links a received temporary file under a new name; false when the name is taken.
bool linkNew(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  throw wrap(intakeError("link"), fmt::format("putting {} in the inbox", to.string()));
}

// The study modality a machine of that kind works in.
std::string_view kindModality(std::string_view kind) {
  return kind == "ultrasound" || kind == "echo" ? "usg" : "xray";
}

}  // namespace

std::int64_t accessionStudy(std::string_view accession) {
  const auto a = asciiUpper(trimSpace(accession));
  if (!a.starts_with("RAD-")) return 0;
  std::int64_t id = 0;
  const char* first = a.data() + 4;
  const char* last = a.data() + a.size();
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end != last || first == last || id <= 0) return 0;
  return id;
}

std::string studyModalityOf(std::string_view fileModality) {
  const auto m = asciiUpper(trimSpace(fileModality));
  if (m == "CR" || m == "DR" || m == "DX" || m == "MG" || m == "RF") return "xray";
  if (m == "US" || m == "IVUS") return "usg";
  return "";
}

std::filesystem::path Radiology::inboxDir() const { return std::filesystem::path(dir_) / "dicom" / "inbox"; }

std::optional<std::int64_t> Radiology::openStudyOf(const Ctx& ctx, std::string_view modality,
                                                   std::optional<std::string_view> patientCode) const {
  if (patientCode) return db_->Maybe<std::int64_t>(ctx, q::imaging_open_study.with(q::imaging_open_study_when::code),
                                                   modality, *patientCode);
  return db_->Maybe<std::int64_t>(ctx, q::imaging_open_study.with(0), modality);
}

void Radiology::Receive(const Ctx& ctx, dicomnet::Received& in) const {
  const auto machine =
      db_->Maybe(ctx, q::imaging_devices_live.with(q::imaging_devices_live_when::ae), asciiUpper(in.CallingAE));
  const auto folder = inboxDir();
  makeFolder(folder);
  // A file of its own for every receipt: the same object sent twice, or twice at once, never
  // shares or overwrites another receipt's bytes.
  std::filesystem::path path;
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = fmt::format("{}-{}.dcm", safeFileName(in.SOPInstance), randomDigits(12));
    path = folder / name;
    const bool made = !in.File.empty() || in.Path.empty() ? writeNew(path, in.File) : linkNew(in.Path, path);
    if (made) break;
    if (attempt == 4) throw errorf("no free name in the inbox for {}", name);
  }
  struct Unless {
    std::filesystem::path& p;
    bool keep = false;
    ~Unless() {
      if (!keep) removeQuietly(p);
    }
  } file{path};

  const auto info = imaging::Read(path);  // an object that cannot be read is not stored at all
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  auto studyId = accessionStudy(info.Accession);
  if (studyId == 0 && !trimSpace(info.PatientID).empty()) {
    const auto modality = studyModalityOf(info.Modality);
    if (!modality.empty()) studyId = openStudyOf(ctx, modality, trimSpace(info.PatientID)).value_or(0);
  }

  std::string why;
  if (studyId != 0) {
    try {
      std::ifstream body(path, std::ios::binary);
      if (!body) throw wrap(intakeError("open"), fmt::format("reading {}", path.string()));
      AddDICOM(ctx, studyId, {{name, &body, static_cast<std::uint64_t>(size)}}, false, machine && machine->mock,
               Staff{});
      return;  // filed: the inbox file goes
    } catch (const MismatchError&) {  // clean-up: the object waits in the inbox with the reason
      why = fmt::format("the file names {}, not the study's patient", info.PatientName);
    } catch (const std::exception& e) {  // clean-up: the object waits in the inbox with the reason
      ctx.check();  // a stopped intake is a failed store, not an inbox row
      why = is(e, ErrNotFound) ? "no study " + info.Accession : std::string(e.what());
    }
  } else if (!trimSpace(info.Accession).empty()) {
    why = "no study " + info.Accession;
  } else if (!trimSpace(info.PatientID).empty()) {
    why = "no accession number, and no open study for " + info.PatientID;
  } else {
    why = "no accession number or patient code in the file";
  }
  // The store succeeds only once the row is written; a file without a row is removed with it.
  db_->Exec(ctx, q::imaging_inbox_insert, machine ? std::optional(machine->id) : std::nullopt,
            "dicom/inbox/" + name, info.SOPInstanceUID.empty() ? in.SOPInstance : info.SOPInstanceUID,
            info.Accession, info.PatientName, info.PatientID, info.Modality, info.SeriesDescription, size, why,
            clock_->now());
  file.keep = true;
}

std::vector<InboxImage> Radiology::inbox(const Ctx& ctx) const {
  std::vector<InboxImage> out;
  for (auto& r : db_->All(ctx, q::imaging_inbox_waiting.with(0)))
    out.push_back({.id = r.id,
                   .device = std::move(r.device),
                   .accession = std::move(r.accession),
                   .filePatient = std::move(r.filePatient),
                   .filePatientId = std::move(r.filePatientId),
                   .modality = std::move(r.modality),
                   .series = std::move(r.seriesDesc),
                   .sizeBytes = r.sizeBytes,
                   .why = std::move(r.why),
                   .receivedAt = r.receivedAt ? RFC3339(*r.receivedAt) : ""});
  return out;
}

void Radiology::FileInbox(const Ctx& ctx, std::int64_t inboxId, std::int64_t studyId, bool keep,
                          const Staff& by) const {
  auto row = db_->Maybe(ctx, q::imaging_inbox_waiting.with(q::imaging_inbox_waiting_when::id), inboxId);
  if (!row) throw Error(ErrNotFound);
  const auto path = std::filesystem::path(dir_) / row->storedPath;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream body(path, std::ios::binary);
  if (ec || !body) throw Error(ErrNotFound);
  AddDICOM(ctx, studyId, {{path.filename().string(), &body, size}}, keep, row->mock, by);
  body.close();
  // The row first: should it fail, the object still waits with its file and may be filed again.
  if (db_->Exec(ctx, q::imaging_inbox_filed, studyId, by.id ? std::optional(by.id) : std::nullopt, clock_->now(),
                inboxId)
          .rowsAffected == 0)
    throw Error(ErrNotFound);
  removeQuietly(path);
}

std::int64_t Radiology::SendTestStudy(const Ctx& ctx, std::int64_t machineId, std::int64_t studyId) const {
  const auto machine = db_->Maybe(ctx, q::imaging_devices_live.with(q::imaging_devices_live_when::id), machineId);
  if (!machine) throw Error(ErrNotFound);
  if (!machine->mock) throw Error(ErrNotMock);
  if (studyId == 0) {
    auto open = openStudyOf(ctx, kindModality(machine->kind), std::nullopt);
    if (!open) throw Error(ErrNoOpenStudy);
    studyId = *open;
  }
  const auto study = Study(ctx, studyId);
  const auto kind = machine->kind == "other" ? std::string("ecg") : machine->kind;
  const auto object = imaging::Sample(kind, study.patientName, study.patientCode, fmt::format("RAD-{}", studyId));
  const auto [ae, port] = aeAndPort(ctx);
  const auto sent = dicomnet::Send(fmt::format("127.0.0.1:{}", port), machine->aeTitle, ae, {&object, 1});
  if (sent.error) throw refuse(sent.error->what(), 400);
  return sent.stored;
}

}  // namespace sv::service
