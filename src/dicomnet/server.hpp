#pragma once
// The DICOM service provider: one association per connection, answering C-ECHO, filing C-STORE
// objects and answering modality worklist C-FIND through the caller's callbacks. Every peer is
// bounded: P-DATA is consumed fragment by fragment, large objects continue in a temporary file,
// and a fault ends its own association only. Nothing is logged here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "dicomnet/associate.hpp"
#include "dicomnet/conn.hpp"

namespace sv::dicomnet {

class Listener;

// One object stored by C-STORE. The Part 10 object is in `File`, or, past the memory limit (its
// own, or that of all associations together), in the temporary file at `Path` (then `File` is
// empty); the callback may move that file away, else it is removed once the callback returns.
struct Received {
  std::string CallingAE, CalledAE, Peer;
  std::string SOPClass, SOPInstance, TransferSyntax;
  std::string File;
  std::filesystem::path Path;
};

struct Command {
  std::uint16_t field = 0, messageId = 0;
  std::uint16_t dataSetType = 0x0101;  // (0000,0800); 0x0101 when the command has no data set
  std::string sopClass, sopInstance;
};

// The command set's fields; what is missing is 0 or empty (the data set type 0x0101).
Command parseCommand(std::string_view bytes);

struct Server {
  std::string AETitle;
  // Whether the calling AE title may associate from the peer address; absent: every one may.
  std::function<bool(const std::string& callingAE, const std::string& peer)> Known;
  // Files one object; an error, returned or thrown, is status 0xA700. Absent: objects are dropped.
  std::function<std::optional<Error>(Received&)> Store;
  // Told of every accepted association and every C-ECHO.
  std::function<void(const std::string& callingAE, const std::string& peer)> Heard;
  // The encoded answers to a worklist identifier, in the context's syntax; throws on failure.
  std::function<std::vector<std::string>(const std::string& callingAE, std::string_view identifier,
                                         const std::string& transferSyntax)>
      Worklist;
  // Where objects past the memory limit are written while they arrive.
  std::filesystem::path TempDir = std::filesystem::temp_directory_path();
  // How long a peer may keep the provider waiting for one PDU (and for the answer's writing).
  std::chrono::milliseconds Deadline = std::chrono::seconds(120);

  static constexpr std::size_t MaxAssociations = 32;
  static constexpr std::size_t MaxRequest = 64 * 1024;    // association request body
  static constexpr std::size_t MaxCommand = 64 * 1024;    // command set
  static constexpr std::uint64_t InMemory = 32ull << 20;  // a data set past this goes to a file
  // What all associations' data sets may hold in memory together (32 at the limit would hold
  // a gigabyte); an object that would pass it goes to its file early.
  static constexpr std::uint64_t AllInMemory = 128ull << 20;
  static constexpr std::uint64_t MaxObject = 1ull << 30;  // an object past this is not kept
  static constexpr std::size_t MaxIdentifier = 1 << 20;   // worklist identifier

  // Accepts connections, one task each, at most MaxAssociations at once (a connection past that
  // is closed before anything is read). Returns the failure of the first accept that fails
  // (closing the listener is one) once every association has ended; the open associations are
  // cut then, so a silent peer does not hold the stop to its deadline.
  Error Serve(Listener& listener) const;

  // One association from its request to its end; throws nothing.
  void handle(Conn& conn, const std::string& peer) const noexcept;

  // A response command set, with no data set.
  void respond(Conn& out, const Association& a, std::uint8_t ctx, std::uint16_t field, std::uint16_t status,
               const Command& request) const;
  // A response command set followed by its data set on the same context.
  void respondWith(Conn& out, const Association& a, std::uint8_t ctx, std::uint16_t field, std::uint16_t status,
                   const Command& request, std::string_view dataSet) const;
};

}  // namespace sv::dicomnet
