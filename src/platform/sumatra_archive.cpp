// The SumatraPDF archive linked into the program file. It is a build input, not part of the
// source tree: configure with -DSV_SUMATRA_ZIP=<path of the zip> to carry it. A build without it
// carries nothing, and installing then says so and leaves printing to hand out PDFs.
#include "platform/sumatra.hpp"

#ifdef SV_SUMATRA_ZIP

#if defined(_WIN32)
// The PE assembler has no section stack: go to read-only data and back to code by name.
#define SV_ENTER_RODATA ".section .rdata,\"dr\"\n"
#define SV_LEAVE_RODATA ".text\n"
#else
#define SV_ENTER_RODATA ".pushsection .rodata\n"
#define SV_LEAVE_RODATA ".popsection\n"
#endif

// The archive's SHA-256 is part of the compile line (SV_SUMATRA_ZIP_SHA256), so that a changed
// archive at the same path is never taken from a compiler cache.
__asm__(SV_ENTER_RODATA
        ".balign 16\n"
        ".global sv_sumatra_zip_begin\n"
        "sv_sumatra_zip_begin:\n"
        ".incbin \"" SV_SUMATRA_ZIP "\"\n"
        ".global sv_sumatra_zip_end\n"
        "sv_sumatra_zip_end:\n"
        ".byte 0\n"
        SV_LEAVE_RODATA);

extern "C" const unsigned char sv_sumatra_zip_begin[];
extern "C" const unsigned char sv_sumatra_zip_end[];

namespace sv::platform {
std::span<const unsigned char> builtInSumatraArchive() {
  return {sv_sumatra_zip_begin, size_t(sv_sumatra_zip_end - sv_sumatra_zip_begin)};
}
}  // namespace sv::platform

#else

namespace sv::platform {
std::span<const unsigned char> builtInSumatraArchive() { return {}; }
}  // namespace sv::platform

#endif
