#pragma once
// The DICOM data set writer for the few objects the program builds element by element (worklist
// answers, the ECG sample, the file around an object a machine stores). Little endian, explicit or
// implicit VR, defined lengths only. No library writes these bytes: a general writer merges two
// elements of one tag and pads by its own rules, and the bytes here are fixed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sv::dicomenc {

struct Elem;
// One sequence item: its elements, written sorted like a data set.
using Item = std::vector<Elem>;

// A byte string value (OB, UN ...): written unchanged, an odd count padded with one 0x00.
struct Bytes {
  std::string bytes;
};

// The closed value kinds. Text is padded to an even length with 0x00 under UI, a space otherwise.
using Value = std::variant<std::monostate, std::string, Bytes, std::uint16_t, std::uint32_t, std::vector<std::int16_t>,
                           std::vector<std::uint16_t>, std::vector<Item>>;

struct Elem {
  std::uint32_t Tag = 0;  // group in the high 16 bits, element in the low
  char VR[2] = {'U', 'N'};
  Value value;

  Elem(std::uint32_t tag, std::string_view vr, Value v = {});
};

// The implementation identity every file and association of the program carries.
inline constexpr std::string_view ImplementationClassUID = "2.25.218372058127453190865337291704117419822";
inline constexpr std::string_view ImplementationVersionName = "SORVANTILE";

// The data set bytes: the elements in ascending tag order (a stable sort: equal tags keep their
// order and are all written), explicit or implicit VR little endian. The caller's list is not
// changed. A short-form VR takes a value of at most 65,535 bytes; the program's values are short.
std::string Encode(std::span<const Elem> elements, bool explicitVR);

// A Part 10 file: preamble, "DICM", the meta group in its fixed layout (explicit VR little endian
// whatever the syntax) and the data set appended unchanged.
std::string Part10(std::string_view sopClass, std::string_view sopInstance, std::string_view transferSyntax,
                   std::string_view dataSet);

}  // namespace sv::dicomenc
