#pragma once
// Reading DICOM objects: the summary of one object (`Info`), the patient keys of a worklist
// query, and the waveform of an ECG object. DCMTK's dcmdata parses, and refuses an element longer
// than the bytes it came in before holding it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "imaging/ecg.hpp"

class DcmItem;

namespace sv::imaging {

inline const ErrorKind ErrNotDICOM{"that is not a DICOM file"};
// A stored object that cannot be drawn here (answered 422).
inline const ErrorKind ErrCannotShow{
    "this image is kept as it came but cannot be shown here \u2014 its compression needs a DICOM viewer; download "
    "the original"};
struct Info {
  std::string SOPInstanceUID, SOPClassUID, StudyInstanceUID, SeriesInstanceUID, TransferSyntax, Modality;
  std::string PatientName, PatientID, StudyDate, StudyTime, Accession, SeriesDescription, BodyPart, ViewPosition;
  long long InstanceNumber = 0;
  std::string Manufacturer, Model, Institution, Comments;
  long long Rows = 0, Columns = 0, Frames = 0, BitsStored = 0;
  std::string Photometric;
  double WindowCenter = 0, WindowWidth = 0, FrameTimeMS = 0;
};

// The summary of a Part 10 file, its pixel data not read. ErrNotDICOM without the preamble and
// "DICM", or wrapping the reader's message when the file does not parse.
Info Read(const std::filesystem::path& path);

// The patient name (carets made blanks) and ID of a worklist query's identifier in the given
// transfer syntax; two empty texts when it does not parse.
std::pair<std::string, std::string> QueryKeys(std::string_view identifier, std::string_view transferSyntax);

// The first multiplex group's waveform anywhere in the data set, in microvolts; none when the
// object has no usable one.
std::optional<Waveform> readWaveform(DcmItem& dataSet);

// One element of the top level as text (values joined by backslashes, trimmed), integer or real.
std::string str(DcmItem& item, std::uint32_t tag);
long long num(DcmItem& item, std::uint32_t tag);
double decimal(DcmItem& item, std::uint32_t tag);

// The summary of a parsed object.
Info infoOf(DcmItem& meta, DcmItem& dataSet);

}  // namespace sv::imaging
