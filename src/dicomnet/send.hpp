#pragma once
// The store sender: Part 10 files sent to a DICOM provider over one association, one C-STORE
// each, and the splitting of a Part 10 file into the UIDs of its meta group and its data set.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sv::dicomnet {

struct Part10File {
  std::string sopClass, sopInstance, transferSyntax;  // trailing 0x00 and spaces removed
  std::string_view dataSet;                           // the rest of the file after the meta group
};

// The meta group's UIDs (empty when it lacks one) and the data set. Throws "not a DICOM file"
// without the preamble and "DICM", "a broken file header" for an element past the end.
Part10File SplitPart10(std::string_view file);

struct Sent {
  int stored = 0;  // objects acknowledged with status 0x0000, also when the send failed later
  std::optional<Error> error;
};

// Sends the files to the provider at "host:port" and releases the association. A file whose
// context the provider refused, or that it answered with any status but success, is not counted
// and is no error.
Sent Send(std::string_view address, std::string_view callingAE, std::string_view calledAE,
          std::span<const std::string> files);

}  // namespace sv::dicomnet
