#pragma once
// The store of uploaded and produced files in a folder of the clinic's disk. The database keeps
// where a file is, its size and its SHA-256; a stored file is never replaced, and one is opened
// only from inside its folder.
//
// The callers' folders (inside the data folder) and name prefixes:
//   lab report files          lab-reports             "order-<order id>"
//   radiology images          lab-reports             "study-<study id>"
//   signed consent pages      lab-reports             "consent-<consent id>"
//   staff credential pages    lab-reports             "staff-<staff id>"
//   saved prescription PDFs   lab-reports             "rx-visit-<visit id>"
//   attendance photos         lab-reports/attendance  "clock-<staff id>", named "photo.jpg"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace sv::service {

// The answer when a file is filed: its number among the files of what it is filed against and the
// drawn or sent name; the two notes only where the same file or name was filed before.
struct Attached {
  std::int64_t number = 0;
  std::string name;
  Omit<std::string> duplicate;
  Omit<std::string> note;
};
BOOST_DESCRIBE_STRUCT(Attached, (), (number, name, duplicate, note))

// Uploads above this size are refused.
inline constexpr std::uint64_t UploadLimit = 25ull << 20;

// Compared by identity: each route answers a wrong type with a sentence of its own.
inline const ErrorKind ErrReportType{"a report must be a PDF or an image"};
inline const ErrorKind ErrUploadTooLarge{"that file is too large — keep reports under 25 MB"};
inline const ErrorKind ErrUploadEmpty{"that file is empty"};

// The name's extension, lower-cased: from its last "." to the end, or empty when there is no dot
// or a "/" or "\" comes after it.
std::string extensionOf(std::string_view name);

// Refuses (ErrReportType, followed by ": " and the extension) a name whose extension is not
// .pdf, .png, .jpg or .jpeg.
void checkUploadType(std::string_view name);

// Whether the file's first bytes are those of its media type: a PDF, PNG, JPEG or WebP by its
// signature, a TrueType or OpenType font (font/ttf, font/otf) or a WOFF or WOFF2 one by its tag,
// an SVG as XML whose first element is <svg>. Any other type holds nothing it can be.
bool holdsType(std::string_view mime, std::string_view head);

struct Stored {
  std::string path;  // the file's full path in the folder
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Stores the body in `folder` (made when missing) as "<prefix>-<local time as 14 digits><ext>",
// with "-2" up to "-500" before the extension when that name is taken. The body is streamed once
// into a temporary file and the digest, reading at most one byte past the limit, and the file is
// linked to its name only when whole, so no name ever shows half a file and none is replaced.
// The extension is the file name's, lower-cased; a body whose first bytes are not of that type is
// refused as ErrReportType, and nothing is kept of it.
Stored writeUpload(std::string_view folder, std::string_view prefix, std::string_view fileName, std::istream& body,
                   const Clock& clock = SystemClock());

// Writes the bytes to a temporary file in `folder` and links it to the first of `nameFor(1)`,
// `nameFor(2)`, ... (at most 500 names) that no file has yet, so no name ever shows half a file and
// no file is replaced; the new file's full path. Failures read "<what>: <cause>".
std::string placeFile(const std::string& folder, std::string_view bytes,
                      const std::function<std::string(int)>& nameFor, std::string_view what);

// The real path of a stored file when it lies inside `folder`, compared component by component
// after cleaning, and also once every symbolic link on the way is followed, and is a regular file;
// ErrNotFound otherwise and for a blank path. A relative path is taken inside the folder.
std::filesystem::path insideFolder(std::string_view folder, std::string_view storedPath);

struct Opened {
  std::ifstream file;
  std::string mime;  // by extension
  std::uint64_t size = 0;
};

// Opens a stored file only when its path lies inside `folder`, compared component by component
// after cleaning, and also once every symbolic link on the way is followed; ErrNotFound otherwise,
// and for a blank path or one that is not a regular file.
Opened openUpload(std::string_view folder, std::string_view storedPath);

}  // namespace sv::service
